#pragma once

// Desktop images as Direct3D 11 textures, for the converter's tests and benchmark.

#include "desktop_images.h"
#include "platform/windows/d3d11_device.h"

namespace tarnwick::test {

// A B8G8R8A8_UNORM texture holding `image`, readable by shaders as a duplicated desktop
// image is.
inline platform::ComPtr<ID3D11Texture2D> upload(ID3D11Device* device, const TestImage& image) {
    const platform::DesktopImage view = image.view();
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(view.width);
    desc.Height = static_cast<UINT>(view.height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    const D3D11_SUBRESOURCE_DATA data{view.pixels.data(), static_cast<UINT>(view.stride), 0};
    platform::ComPtr<ID3D11Texture2D> texture;
    if (FAILED(device->CreateTexture2D(&desc, &data, &texture))) return nullptr;
    return texture;
}

}  // namespace tarnwick::test
