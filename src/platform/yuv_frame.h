#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::platform {

// One plane of a converted picture: `height` rows of `row_bytes` bytes, rows `stride`
// bytes apart. Interleaved chroma planes hold Cb, Cr byte pairs, so their `row_bytes`
// is twice the number of samples.
struct YuvPlane {
    const std::uint8_t* data = nullptr;
    int stride = 0;
    int row_bytes = 0;
    int height = 0;

    std::span<const std::uint8_t> row(int y) const {
        return {data + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(row_bytes)};
    }
};

// The planes of one converted picture, in the order the encoder takes them: Y and the
// interleaved Cb/Cr plane for yuv420 (NV12) and yuv422 (NV16), Y, Cb and Cr for yuv444.
// Whoever converted it says how long it stays valid.
struct YuvFrame {
    std::span<const YuvPlane> planes;
};

}  // namespace tarnwick::platform
