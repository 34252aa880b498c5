#pragma once

// The pointer as desktop duplication reports it and as the picture shows it. Include
// only from .cpp files.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/desktop_source.h"
#include "platform/windows/d3d11_device.h"

namespace tarnwick::platform {

// The shape of a frame's pointer information in the layout the shape conversions read;
// nothing for a type they do not know.
std::optional<PointerShape> pointer_shape_from_dxgi(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info,
                                                    std::span<const std::uint8_t> bytes);

// Draws the system's pointer into desktop images, so that the video shows it even to a
// viewer that draws none of its own.
class PointerPainter {
public:
    PointerPainter() = default;
    PointerPainter(const PointerPainter&) = delete;
    PointerPainter& operator=(const PointerPainter&) = delete;

    // Draws `pointer` (as GetCursorInfo reports it) into `texture`, a GDI-compatible
    // B8G8R8A8 texture whose top-left pixel is the screen point `origin`, at its natural
    // size with its hotspot on its position. Nothing is drawn for a pointer not showing.
    Result<void> draw(ID3D11Texture2D* texture, const CURSORINFO& pointer, POINT origin);

private:
    // The hotspot of the last pointer drawn, read once per pointer handle.
    HCURSOR cursor_ = nullptr;
    POINT hotspot_{};
};

}  // namespace tarnwick::platform
