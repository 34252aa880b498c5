#pragma once

#include <memory>

#include "core/error.h"
#include "platform/yuv_frame.h"
#include "protocol/encoder_settings.h"

struct ID3D11Device;
struct ID3D11Texture2D;

namespace tarnwick::platform {

// Desktop textures to YUV planes on the GPU: pixel shaders write the planes into render
// targets, which are copied into staging textures and mapped for the encoder to read in
// place. Same equations, point sampling and plane layout as the CPU converter
// (capture/yuv_converter.h), and byte for byte its results, so that the picture does not
// depend on which of the two ran. All GPU objects are made once; a conversion makes only
// a view of its source.
class D3d11Converter {
public:
    // Planes of `width` × `height` (both even) in `color_space`'s layout, on `device`.
    static Result<D3d11Converter> create(ID3D11Device* device, int width, int height, ColorSpace color_space);

    D3d11Converter(D3d11Converter&&) noexcept;
    D3d11Converter& operator=(D3d11Converter&&) noexcept;
    ~D3d11Converter();

    // `source` is a B8G8R8A8_UNORM texture of this device that can be read by shaders, of
    // the planes' size or one pixel narrower or shorter (its last column or row is then
    // repeated). Waits for the GPU. The frame stays valid until the next conversion or
    // the converter's destruction.
    Result<YuvFrame> convert(ID3D11Texture2D* source);

    int width() const;
    int height() const;
    ColorSpace color_space() const;

private:
    struct State;
    explicit D3d11Converter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::platform
