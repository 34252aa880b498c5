/*
 * Turns a BGRA texture into YUV planes on the GPU and hands them out as CPU-readable memory.
 * Creation builds one shader, render target and staging texture per plane, in the order the frame
 * later lists them. Each conversion draws the source once per plane, copies the targets to the
 * staging textures and maps those. The frame's pointers lead into that mapped memory, so they end
 * with the next conversion that accepts its source, or with the converter. All of it runs on the
 * device's immediate context, which must not be used from two threads at once.
 */
#include "platform/windows/d3d11_converter.h"

#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/d3d11_device.h"
#include "platform/windows/d3d11_shaders.h"

namespace tarnwick::platform {
namespace {

// The GPU draws into `target`; `staging` is its CPU-readable twin. `row_bytes` counts only the
// samples of a row, not the padding a mapped row may carry.
struct Plane {
    ComPtr<ID3D11PixelShader> shader;
    ComPtr<ID3D11Texture2D> target;
    ComPtr<ID3D11RenderTargetView> view;
    ComPtr<ID3D11Texture2D> staging;
    D3D11_VIEWPORT viewport{};
    int row_bytes = 0;
    int height = 0;
};

// The pixel shader's constant buffer (16 bytes, the smallest there is).
struct SourceConstants {
    // The last valid texel of the source: 1919 and 1079 for a 1920x1080 texture. `unused` fills
    // the buffer up to its 16 bytes.
    std::int32_t last_x, last_y, unused[2];
};

}  // namespace

struct D3d11Converter::State {
    int width = 0;
    int height = 0;
    ColorSpace color_space = ColorSpace::Yuv420;
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    ComPtr<ID3D11VertexShader> vertex_shader;
    ComPtr<ID3D11RasterizerState> rasterizer;
    ComPtr<ID3D11Buffer> constants;
    // No source yields -1, since its smallest last coordinate is 0, so the first conversion
    // uploads the constants.
    SourceConstants constants_value{-1, -1, {0, 0}};
    std::vector<Plane> planes;
    std::vector<YuvPlane> frame;  // the mapped planes of the last conversion
    // True only while every plane's staging texture is mapped; a partly mapped set never counts.
    bool mapped = false;

    // Clears the frame too, because its pointers die with the mapping. Repeated calls do nothing.
    void unmap() {
        if (!mapped) return;
        for (Plane& plane : planes) context->Unmap(plane.staging.Get(), 0);
        mapped = false;
        frame.clear();
    }

    // Runs before the members are released, so the context and the staging textures still exist
    // here.
    ~State() {
        if (context) unmap();
    }

    // The plane is appended only once all its resources exist, so a failure leaves no half-built
    // one in `planes`.
    Result<void> add_plane(std::span<const std::uint8_t> bytecode, std::string_view shader_name, int plane_width,
                           int plane_height, DXGI_FORMAT format, int bytes_per_sample) {
        Plane plane;
        HRESULT hr = device->CreatePixelShader(bytecode.data(), bytecode.size(), nullptr, &plane.shader);
        if (FAILED(hr)) return fail_hresult(fmt::format("Failed to create the {} pixel shader", shader_name), hr);

        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = static_cast<UINT>(plane_width);
        desc.Height = static_cast<UINT>(plane_height);
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = format;
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_RENDER_TARGET;
        hr = device->CreateTexture2D(&desc, nullptr, &plane.target);
        if (FAILED(hr)) return fail_hresult("Failed to create render texture", hr);
        hr = device->CreateRenderTargetView(plane.target.Get(), nullptr, &plane.view);
        if (FAILED(hr)) return fail_hresult("Failed to create render target view", hr);

        // The same description serves again, because CopyResource needs equal sizes and compatible
        // formats. A staging texture cannot be bound to the pipeline, hence no bind flags.
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        hr = device->CreateTexture2D(&desc, nullptr, &plane.staging);
        if (FAILED(hr)) return fail_hresult("Failed to create staging texture", hr);

        plane.viewport = {0.0f, 0.0f, static_cast<float>(plane_width), static_cast<float>(plane_height), 0.0f, 1.0f};
        plane.row_bytes = plane_width * bytes_per_sample;
        plane.height = plane_height;
        planes.push_back(std::move(plane));
        return {};
    }
};

D3d11Converter::D3d11Converter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from converter has no state left: it may only be destroyed or assigned to, as even the
// getters dereference it.
D3d11Converter::D3d11Converter(D3d11Converter&&) noexcept = default;
D3d11Converter& D3d11Converter::operator=(D3d11Converter&&) noexcept = default;
D3d11Converter::~D3d11Converter() = default;

int D3d11Converter::width() const { return state_->width; }
int D3d11Converter::height() const { return state_->height; }
ColorSpace D3d11Converter::color_space() const { return state_->color_space; }

Result<D3d11Converter> D3d11Converter::create(ID3D11Device* device, int width, int height, ColorSpace color_space) {
    if (!device) return fail("No Direct3D 11 device to convert on");
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0)
        return fail(fmt::format("Invalid converter size {}x{}: the width and height must be even", width, height));
    auto state = std::make_unique<State>();
    state->width = width;
    state->height = height;
    state->color_space = color_space;
    state->device = device;
    device->GetImmediateContext(&state->context);

    HRESULT hr = device->CreateVertexShader(shaders::fullscreen.data(), shaders::fullscreen.size(), nullptr,
                                            &state->vertex_shader);
    if (FAILED(hr)) return fail_hresult("Failed to create vertex shader", hr);

    // The one triangle is drawn whichever way it winds.
    D3D11_RASTERIZER_DESC raster{};
    raster.FillMode = D3D11_FILL_SOLID;
    raster.CullMode = D3D11_CULL_NONE;
    raster.DepthClipEnable = TRUE;
    hr = device->CreateRasterizerState(&raster, &state->rasterizer);
    if (FAILED(hr)) return fail_hresult("Failed to create rasterizer state", hr);

    D3D11_BUFFER_DESC buffer{};
    buffer.ByteWidth = sizeof(SourceConstants);
    buffer.Usage = D3D11_USAGE_DEFAULT;
    buffer.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    hr = device->CreateBuffer(&buffer, nullptr, &state->constants);
    if (FAILED(hr)) return fail_hresult("Failed to create constant buffer", hr);

    const int half_width = width >> 1;
    Result<void> made;
    // Each further plane is tried only if the previous one succeeded, so `made` keeps the first
    // error.
    switch (color_space) {
        case ColorSpace::Yuv420:
            made = state->add_plane(shaders::y_plane, "luma", width, height, DXGI_FORMAT_R8_UNORM, 1);
            // One target pixel holds both chroma samples. At 1920x1080 the plane is 960x540
            // pixels, so its rows take 960 * 2 = 1920 bytes, as long as the luma rows.
            if (made) made = state->add_plane(shaders::chroma_420, "chroma", half_width, height >> 1,
                                              DXGI_FORMAT_R8G8_UNORM, 2);
            break;
        case ColorSpace::Yuv422:
            made = state->add_plane(shaders::y_plane, "luma", width, height, DXGI_FORMAT_R8_UNORM, 1);
            if (made)
                made = state->add_plane(shaders::chroma_422, "chroma", half_width, height, DXGI_FORMAT_R8G8_UNORM, 2);
            break;
        case ColorSpace::Yuv444:
            made = state->add_plane(shaders::y_plane, "Y", width, height, DXGI_FORMAT_R8_UNORM, 1);
            if (made) made = state->add_plane(shaders::cb_plane, "U", width, height, DXGI_FORMAT_R8_UNORM, 1);
            if (made) made = state->add_plane(shaders::cr_plane, "V", width, height, DXGI_FORMAT_R8_UNORM, 1);
            break;
    }
    if (!made) return std::unexpected(std::move(made.error()));
    return D3d11Converter(std::move(state));
}

Result<YuvFrame> D3d11Converter::convert(ID3D11Texture2D* source) {
    State& s = *state_;
    if (!source) return fail("No source texture to convert");
    D3D11_TEXTURE2D_DESC desc{};
    source->GetDesc(&desc);
    const int width = static_cast<int>(desc.Width);
    const int height = static_cast<int>(desc.Height);
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM || !(desc.BindFlags & D3D11_BIND_SHADER_RESOURCE))
        return fail("The source texture is not B8G8R8A8_UNORM readable by shaders");
    // A source may be one pixel short in either direction, which lets an odd desktop use an even
    // converter: 1365x767 fits 1366x768, and the constants then become 1364 and 766.
    const bool fits = (width == s.width || width == s.width - 1) && (height == s.height || height == s.height - 1);
    if (!fits)
        return fail(fmt::format("A desktop texture of {}x{} does not fit a converter for {}x{}", width, height,
                                s.width, s.height));

    // Staging textures must not be mapped while they are copied into. A source refused above
    // leaves the previous frame intact; a failure below does not.
    s.unmap();  // the previous frame ends here
    ComPtr<ID3D11ShaderResourceView> source_view;
    HRESULT hr = s.device->CreateShaderResourceView(source, nullptr, &source_view);
    if (FAILED(hr)) return fail_hresult("Failed to create the source's shader resource view", hr);
    if (s.constants_value.last_x != width - 1 || s.constants_value.last_y != height - 1) {
        s.constants_value = {width - 1, height - 1, {0, 0}};
        s.context->UpdateSubresource(s.constants.Get(), 0, nullptr, &s.constants_value, 0, 0);
    }

    ID3D11DeviceContext& c = *s.context.Get();
    c.IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // With no input layout the vertex shader gets no vertex data, only the three vertex indices of
    // the draw.
    c.IASetInputLayout(nullptr);
    c.VSSetShader(s.vertex_shader.Get(), nullptr, 0);
    c.RSSetState(s.rasterizer.Get());
    c.PSSetConstantBuffers(0, 1, s.constants.GetAddressOf());
    c.PSSetShaderResources(0, 1, source_view.GetAddressOf());
    // The source stays bound for all passes; the viewport scales the triangle to each plane's own
    // size.
    for (Plane& plane : s.planes) {
        c.OMSetRenderTargets(1, plane.view.GetAddressOf(), nullptr);
        c.RSSetViewports(1, &plane.viewport);
        c.PSSetShader(plane.shader.Get(), nullptr, 0);
        c.Draw(3, 0);
    }
    // Unbound, so that the source can be written again (the next desktop image).
    ID3D11ShaderResourceView* none = nullptr;
    c.PSSetShaderResources(0, 1, &none);
    c.OMSetRenderTargets(0, nullptr, nullptr);

    // All copies are queued before the first map, which waits for the GPU to finish the copy it
    // reads.
    for (Plane& plane : s.planes) c.CopyResource(plane.staging.Get(), plane.target.Get());
    s.frame.clear();
    for (std::size_t i = 0; i < s.planes.size(); ++i) {
        Plane& plane = s.planes[i];
        D3D11_MAPPED_SUBRESOURCE mapped{};
        hr = c.Map(plane.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
        if (FAILED(hr)) {
            // `mapped` is still false here, so unmap() would skip these. If plane 2 fails, planes
            // 0 and 1 are released.
            for (std::size_t j = 0; j < i; ++j) c.Unmap(s.planes[j].staging.Get(), 0);
            s.frame.clear();
            return fail_hresult("Failed to map a staging texture", hr);
        }
        // Readers must step by the row pitch, which may exceed `row_bytes`.
        s.frame.push_back({static_cast<const std::uint8_t*>(mapped.pData), static_cast<int>(mapped.RowPitch),
                           plane.row_bytes, plane.height});
    }
    s.mapped = true;
    return YuvFrame{s.frame};
}

}  // namespace tarnwick::platform
