#pragma once

// The colour converter's shaders as bytecode, compiled from shaders/yuv.hlsl when the
// program is built (the definitions are generated).

#include <cstdint>
#include <span>

namespace tarnwick::platform::shaders {

// vs_4_0: one triangle over the whole render target, from SV_VertexID alone.
extern const std::span<const std::uint8_t> fullscreen;
// ps_4_0, one per plane kind: luma; interleaved Cb/Cr at half width and half height
// (4:2:0) or half width (4:2:2); full-size Cb and Cr (4:4:4).
extern const std::span<const std::uint8_t> y_plane;
extern const std::span<const std::uint8_t> chroma_420;
extern const std::span<const std::uint8_t> chroma_422;
extern const std::span<const std::uint8_t> cb_plane;
extern const std::span<const std::uint8_t> cr_plane;

}  // namespace tarnwick::platform::shaders
