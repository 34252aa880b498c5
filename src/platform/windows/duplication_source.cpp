/*
 * Captures a display through DXGI desktop duplication and hands out frames that are converted to
 * YUV on the GPU. Opening picks the display, makes the device and starts duplicating. Each
 * successful next_frame() brings image_ up to date if the system has something new, copies it to
 * drawn_ and paints the pointer there; convert() then reads drawn_, so it belongs after a
 * successful next_frame(). When the duplication is lost, it and both textures are dropped, and the
 * following next_frame() builds them anew.
 */
#include "platform/windows/duplication_source.h"

#include <dxgi1_5.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/windows/d3d11_converter.h"
#include "platform/windows/d3d11_device.h"
#include "platform/windows/duplication_pointer.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace {

auto log() { return logging::logger("tarnwick::platform"); }

// A pointer shape larger than this asks GetFramePointerShape for more.
constexpr UINT initial_shape_buffer = 4096;

// Duplicates `output` for `device`: through IDXGIOutput5 in 8-bit BGRA (the system
// converts wider desktop formats), else through IDXGIOutput1, which is also tried when
// the first is not implemented.
Result<ComPtr<IDXGIOutputDuplication>> duplicate(IDXGIOutput1* output, ID3D11Device* device) {
    ComPtr<IDXGIOutputDuplication> duplication;
    ComPtr<IDXGIOutput5> output5;
    std::string first_failure;
    if (SUCCEEDED(output->QueryInterface(IID_PPV_ARGS(&output5)))) {
        const DXGI_FORMAT formats[] = {DXGI_FORMAT_B8G8R8A8_UNORM};
        const HRESULT hr = output5->DuplicateOutput1(device, 0, 1, formats, &duplication);
        if (SUCCEEDED(hr)) return duplication;
        // Only "not implemented" and "unsupported" lead on to the older interface. Any other
        // failure, such as denied access, is returned at once, and start() answers it by switching
        // desktops.
        if (hr != E_NOTIMPL && hr != DXGI_ERROR_UNSUPPORTED) return fail_hresult("IDXGIOutput5::DuplicateOutput1", hr);
        // Kept so that, if the second way fails as well, the error names both attempts.
        first_failure = hresult_message("IDXGIOutput5::DuplicateOutput1", hr) + "; ";
    }
    const HRESULT hr = output->DuplicateOutput(device, &duplication);
    if (FAILED(hr)) return fail(first_failure + hresult_message("IDXGIOutput1::DuplicateOutput", hr));
    return duplication;
}

// A texture of `size` for the desktop image: readable by the converter's shaders, and
// GDI-compatible where the pointer is drawn into it.
Result<ComPtr<ID3D11Texture2D>> desktop_texture(ID3D11Device* device, const DXGI_MODE_DESC& mode, bool gdi,
                                                const void* initial) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = mode.Width;
    desc.Height = mode.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    // A GDI-compatible texture must also be bindable as a render target, hence the two flags go
    // together.
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | (gdi ? D3D11_BIND_RENDER_TARGET : 0);
    desc.MiscFlags = gdi ? D3D11_RESOURCE_MISC_GDI_COMPATIBLE : 0;
    // The second value is the row pitch at four bytes a pixel: 7680 for a width of 1920. The depth
    // pitch has no meaning for a 2D texture.
    const D3D11_SUBRESOURCE_DATA data{initial, mode.Width * 4, 0};
    ComPtr<ID3D11Texture2D> texture;
    const HRESULT hr = device->CreateTexture2D(&desc, initial ? &data : nullptr, &texture);
    if (FAILED(hr)) return fail_hresult("Failed to create a desktop texture", hr);
    return texture;
}

class DuplicationSource final : public DesktopSource, public ImageConverter {
public:
    DuplicationSource(ComPtr<IDXGIOutput1> output, ComPtr<ID3D11Device> device)
        : output_(std::move(output)), device_(std::move(device)) {
        device_->GetImmediateContext(&context_);
    }
    DuplicationSource(const DuplicationSource&) = delete;
    DuplicationSource& operator=(const DuplicationSource&) = delete;
    // The desktop stays the thread's: closing it would fail while in use, and a later
    // switch replaces it.
    ~DuplicationSource() override = default;

    // Starts (again) duplicating; the desktop's copies are made for the mode it reports.
    Result<void> start() {
        // The old duplication has to go first, because a process cannot duplicate the same output
        // twice at a time.
        stop();
        auto duplication = duplicate(output_.Get(), device_.Get());
        if (!duplication) {
            // The secure desktop or a switched input desktop: follow it and try once more.
            if (auto switched = switch_to_input_desktop(); !switched)
                return fail(duplication.error().to_string() + "; " + switched.error().to_string());
            // The second attempt runs on the desktop the thread has just joined; if it fails too,
            // its error is the one returned.
            duplication = duplicate(output_.Get(), device_.Get());
            if (!duplication) return std::unexpected(std::move(duplication.error()));
        }
        DXGI_OUTDUPL_DESC desc{};
        (*duplication)->GetDesc(&desc);
        // The display's place on the virtual desktop, read at every start because a mode change
        // can move it. It turns positions on the display into screen positions and back.
        DXGI_OUTPUT_DESC output_desc{};
        output_->GetDesc(&output_desc);
        origin_ = {output_desc.DesktopCoordinates.left, output_desc.DesktopCoordinates.top};
        // Black until the first frame arrives.
        const std::vector<std::uint8_t> black(std::size_t{desc.ModeDesc.Width} * desc.ModeDesc.Height * 4, 0);
        auto image = desktop_texture(device_.Get(), desc.ModeDesc, false, black.data());
        if (!image) return std::unexpected(std::move(image.error()));
        auto drawn = desktop_texture(device_.Get(), desc.ModeDesc, true, nullptr);
        if (!drawn) return std::unexpected(std::move(drawn.error()));
        // Members are set only once everything has been made. A failure further up leaves
        // duplication_ null, so the next next_frame() starts from the beginning.
        duplication_ = std::move(*duplication);
        image_ = std::move(*image);
        drawn_ = std::move(*drawn);
        width_ = static_cast<int>(desc.ModeDesc.Width);
        height_ = static_cast<int>(desc.ModeDesc.Height);
        return {};
    }

    Result<DesktopFrame> next_frame() override {
        if (!duplication_) {
            if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
        }
        DesktopFrame frame;
        DXGI_OUTDUPL_FRAME_INFO info{};
        ComPtr<IDXGIResource> resource;
        // A timeout of zero makes this a poll: it returns at once whether or not there is a new
        // frame.
        const HRESULT hr = duplication_->AcquireNextFrame(0, &info, &resource);
        if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
            // No news is not an error. The frame is still completed below, since drawn_ needs the
            // pointer at its present position.
            frame.updated = false;
        } else if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_ACCESS_DENIED || hr == DXGI_ERROR_INVALID_CALL) {
            // A mode change, the secure desktop, or a lost frame: the next call starts a
            // new duplication, which reports the new mode.
            const std::string why = hresult_message("Desktop duplication interrupted", hr);
            log()->warn("{}; duplicating again", why);
            stop();
            return fail(why);
        } else if (FAILED(hr)) {
            // Here the duplication is kept, and the next call simply tries to acquire again.
            return fail_hresult("acquire frame failed", hr);
        } else {
            auto copied = take_frame(info, resource.Get(), frame);
            // Must follow take_frame(), as the acquired texture and its pointer shape can be read
            // only until the release. It also comes before the error check, because a frame still
            // held would make the next acquire fail.
            duplication_->ReleaseFrame();
            if (!copied) return std::unexpected(std::move(copied.error()));
        }

        // Starting from the pointer-free image each time keeps earlier pointers from leaving a
        // trail.
        context_->CopyResource(drawn_.Get(), image_.Get());
        CURSORINFO pointer{};
        pointer.cbSize = sizeof(pointer);
        if (::GetCursorInfo(&pointer)) {
            // A pointer that cannot be drawn does not cost the frame. The warning is logged once
            // per source, not once per frame.
            if (auto drawn = painter_.draw(drawn_.Get(), pointer, origin_); !drawn && !pointer_failure_logged_) {
                log()->warn("The pointer is not drawn into the picture: {}", drawn.error().to_string());
                pointer_failure_logged_ = true;
            }
        }
        // No pixels and a stride of zero: the picture exists only on the GPU and is fetched
        // through the converter. That is a plain pointer to this source, which must therefore
        // outlive the frame.
        frame.image = {{}, width_, height_, 0};
        frame.converter = this;
        return frame;
    }

    // Where the duplication last saw the pointer, which is where the picture shows it;
    // the system's position until the duplication has reported one.
    Result<PointerPosition> pointer_position() override {
        if (frame_pointer_) return *frame_pointer_;
        CURSORINFO pointer{};
        pointer.cbSize = sizeof(pointer);
        if (!::GetCursorInfo(&pointer)) return fail_win32("GetCursorInfo");
        return PointerPosition{pointer.ptScreenPos.x, pointer.ptScreenPos.y, (pointer.flags & CURSOR_SHOWING) != 0};
    }

    Result<YuvFrame> convert(int width, int height, ColorSpace color_space) override {
        // The converter is built for one size and colour space, so it is reused while these stay
        // the same and replaced when one differs.
        if (!converter_ || converter_->width() != width || converter_->height() != height ||
            converter_->color_space() != color_space) {
            // Frees the old converter's GPU objects before new ones are made. If that creation
            // fails, the empty optional makes the next call try again.
            converter_.reset();
            auto made = D3d11Converter::create(device_.Get(), width, height, color_space);
            if (!made) return std::unexpected(std::move(made.error()));
            converter_.emplace(std::move(*made));
        }
        return converter_->convert(drawn_.Get());
    }

private:
    void stop() {
        duplication_.Reset();
        image_.Reset();
        drawn_.Reset();
    }

    // Changes the desktop of the calling thread only, so it has to run on the thread that
    // duplicates. Windows refuses it to a thread that owns windows or hooks.
    Result<void> switch_to_input_desktop() {
        HDESK desktop = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
        if (!desktop) return fail_win32("OpenInputDesktop");
        if (!::SetThreadDesktop(desktop)) {
            // Saved before CloseDesktop, which could replace it.
            const DWORD error = ::GetLastError();
            ::CloseDesktop(desktop);
            return fail_win32("SetThreadDesktop", error);
        }
        // The thread now uses the new one; the one we switched to before is free.
        if (desktop_) ::CloseDesktop(desktop_);
        desktop_ = desktop;
        return {};
    }

    // Copies the acquired image and reads the pointer shape it announces.
    Result<void> take_frame(const DXGI_OUTDUPL_FRAME_INFO& info, IDXGIResource* resource, DesktopFrame& frame) {
        // Zero means that the shape has not changed, and the frame then carries none.
        if (info.PointerShapeBufferSize > 0) {
            // The buffer never shrinks here, so a large shape costs a second request only until
            // the buffer has grown to hold it.
            shape_buffer_.resize(std::max<std::size_t>(shape_buffer_.size(), initial_shape_buffer));
            DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
            UINT required = 0;
            HRESULT hr = duplication_->GetFramePointerShape(static_cast<UINT>(shape_buffer_.size()),
                                                            shape_buffer_.data(), &required, &shape);
            // For example, a 64 × 64 colour shape takes 16384 bytes: the first request with 4096
            // fails but reports that size, and the second one fits.
            if (hr == DXGI_ERROR_MORE_DATA) {
                shape_buffer_.resize(required);
                hr = duplication_->GetFramePointerShape(required, shape_buffer_.data(), &required, &shape);
            }
            // The buffer may be longer than this shape, so only the reported number of bytes is
            // passed on. A failure loses the shape but not the picture.
            if (SUCCEEDED(hr))
                frame.pointer_shape =
                    pointer_shape_from_dxgi(shape, std::span(shape_buffer_).first(std::min<std::size_t>(required, shape_buffer_.size())));
            else
                log()->warn("{}", hresult_message("GetFramePointerShape", hr));
        }
        // A position of zero time is no news about the pointer.
        if (info.LastMouseUpdateTime.QuadPart != 0)
            frame_pointer_ = PointerPosition{origin_.x + info.PointerPosition.Position.x,
                                             origin_.y + info.PointerPosition.Position.y,
                                             info.PointerPosition.Visible != FALSE};
        ComPtr<ID3D11Texture2D> texture;
        const HRESULT hr = resource->QueryInterface(IID_PPV_ARGS(&texture));
        if (FAILED(hr)) return fail_hresult("The duplicated frame is no texture", hr);
        // The source texture is the duplication's own, hence the copy. CopyResource needs equal
        // sizes and compatible formats, which is why image_ is made from the duplication's
        // reported mode.
        context_->CopyResource(image_.Get(), texture.Get());
        // A present time of zero means that only the pointer changed, so the desktop image does
        // not count as updated.
        frame.updated = info.LastPresentTime.QuadPart != 0;
        return {};
    }

    ComPtr<IDXGIOutput1> output_;
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<IDXGIOutputDuplication> duplication_;
    ComPtr<ID3D11Texture2D> image_;  // the last desktop image as duplicated
    ComPtr<ID3D11Texture2D> drawn_;  // the same with the pointer drawn in
    POINT origin_{};
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> shape_buffer_;
    // Empty until a first report, then kept across frames without pointer news and across restarts
    // of the duplication.
    std::optional<PointerPosition> frame_pointer_;
    PointerPainter painter_;
    bool pointer_failure_logged_ = false;
    std::optional<D3d11Converter> converter_;
    HDESK desktop_ = nullptr;  // the input desktop this thread was switched to, if any
};

}  // namespace

Result<std::unique_ptr<DesktopSource>> open_duplication_source() {
    ComPtr<IDXGIFactory1> factory;
    HRESULT hr = ::CreateDXGIFactory1(IID_PPV_ARGS(&factory));
    if (FAILED(hr)) return fail_hresult("CreateDXGIFactory1", hr);
    ComPtr<IDXGIAdapter1> adapter;
    hr = factory->EnumAdapters1(0, &adapter);
    if (FAILED(hr)) return fail_hresult("No graphics adapter", hr);
    DXGI_ADAPTER_DESC1 adapter_desc{};
    adapter->GetDesc1(&adapter_desc);
    log()->info("Got adapter {}", to_utf8(adapter_desc.Description));

    ComPtr<IDXGIOutput> first;
    // Runs past the first display so that the log lists every one on the adapter; EnumOutputs
    // fails after the last and ends the loop.
    for (UINT i = 0;; ++i) {
        ComPtr<IDXGIOutput> output;
        if (FAILED(adapter->EnumOutputs(i, &output))) break;
        DXGI_OUTPUT_DESC desc{};
        output->GetDesc(&desc);
        log()->info("Display: {}", to_utf8(desc.DeviceName));
        if (!first) first = output;
    }
    if (!first) return fail("The graphics adapter has no display");
    ComPtr<IDXGIOutput1> output;
    hr = first.As(&output);
    if (FAILED(hr)) return fail_hresult("The display offers no desktop duplication (IDXGIOutput1)", hr);

    // Duplication works only with a device of the adapter that the output belongs to.
    auto device = create_d3d11_device(adapter.Get());
    if (!device) return std::unexpected(std::move(device.error()));
    auto source = std::make_unique<DuplicationSource>(std::move(output), std::move(*device));
    // Started here already, so that missing support shows up on opening and not at the first
    // frame.
    if (auto started = source->start(); !started)
        return std::unexpected(std::move(started.error()).context("Desktop duplication is unavailable"));
    return source;
}

}  // namespace tarnwick::platform
