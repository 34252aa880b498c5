/*
 * Translates pointer shapes from DXGI's description into the program's own, and paints the
 * system's pointer into a GDI-compatible texture. Painting borrows a GDI device context from the
 * texture's DXGI surface, lets GDI draw the icon there and gives the context back before Direct3D
 * uses the texture again.
 */
#include "platform/windows/duplication_pointer.h"

#include "platform/windows/win32_error.h"

namespace tarnwick::platform {

std::optional<PointerShape> pointer_shape_from_dxgi(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info,
                                                    std::span<const std::uint8_t> bytes) {
    PointerShape shape;
    switch (info.Type) {
        case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
            shape.type = PointerShape::Type::color;
            break;
        case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR:
            shape.type = PointerShape::Type::masked_color;
            break;
        case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME:
            shape.type = PointerShape::Type::monochrome;
            break;
        default:
            return std::nullopt;
    }
    shape.width = info.Width;
    shape.height = info.Height;
    shape.pitch = info.Pitch;
    shape.hotspot_x = info.HotSpot.x;
    shape.hotspot_y = info.HotSpot.y;
    shape.bytes.assign(bytes.begin(), bytes.end());
    return shape;
}

Result<void> PointerPainter::draw(ID3D11Texture2D* texture, const CURSORINFO& pointer, POINT origin) {
    if (!(pointer.flags & CURSOR_SHOWING) || !pointer.hCursor) return {};
    // GetIconInfo creates two bitmaps per call, so it runs only when the handle changes. The
    // handle is stored after success alone, which makes a failed lookup run again at the next
    // draw.
    if (pointer.hCursor != cursor_) {
        ICONINFO icon{};
        if (!::GetIconInfo(pointer.hCursor, &icon)) return fail_win32("GetIconInfo");
        // Only the hotspot is wanted; the bitmaps are ours to free.
        if (icon.hbmMask) ::DeleteObject(icon.hbmMask);
        if (icon.hbmColor) ::DeleteObject(icon.hbmColor);
        cursor_ = pointer.hCursor;
        hotspot_ = {static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)};
    }
    ComPtr<IDXGISurface1> surface;
    HRESULT hr = texture->QueryInterface(IID_PPV_ARGS(&surface));
    if (FAILED(hr)) return fail_hresult("The desktop copy is no DXGI surface", hr);
    HDC dc = nullptr;
    hr = surface->GetDC(FALSE, &dc);
    if (FAILED(hr)) return fail_hresult("IDXGISurface1::GetDC", hr);
    // Screen position to texture pixel: a pointer at x 2000 on a display starting at 1920, with
    // its hotspot at 4, is drawn from x 76. Zero width and height without DI_DEFAULTSIZE keep the
    // icon's own size.
    const BOOL drawn = ::DrawIconEx(dc, pointer.ptScreenPos.x - origin.x - hotspot_.x,
                                    pointer.ptScreenPos.y - origin.y - hotspot_.y, pointer.hCursor, 0, 0, 0, nullptr,
                                    DI_NORMAL);
    // Read at once, since ReleaseDC may overwrite the thread's last error.
    const DWORD draw_error = ::GetLastError();
    // Runs after a failed drawing too, as Direct3D cannot use the texture while the context is
    // out. The null rectangle marks the whole surface as changed.
    hr = surface->ReleaseDC(nullptr);
    if (!drawn) return fail_win32("DrawIconEx", draw_error);
    if (FAILED(hr)) return fail_hresult("IDXGISurface1::ReleaseDC", hr);
    return {};
}

}  // namespace tarnwick::platform
