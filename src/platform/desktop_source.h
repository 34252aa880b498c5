#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace tarnwick::platform {

// A view of the desktop image as 8-bit blue, green, red, unused bytes per pixel,
// rows `stride` bytes apart. It stays valid until the next `next_frame` call or the
// source's destruction.
struct DesktopImage {
    std::span<const std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// A pointer shape in the duplication layout the shape conversions read: colour is
// blue, green, red, straight alpha per pixel; masked colour carries the mask in the
// fourth byte; monochrome is an AND mask followed by an XOR mask, `height` counting
// both halves.
struct PointerShape {
    enum class Type { color, masked_color, monochrome };
    Type type = Type::color;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const PointerShape&, const PointerShape&) = default;
};

struct PointerPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
};

struct DesktopFrame {
    // The current image with the pointer drawn in at its position.
    DesktopImage image;
    // False when nothing on the screen changed since the previous call: the image
    // is then the previous one, reused without reading the screen again.
    bool updated = false;
    // Set only when the pointer shape changed since the previous call.
    std::optional<PointerShape> pointer_shape;
};

// The console desktop as the capturer sees it. Never blocks waiting for a change;
// the capture loop's tick sets the pace. A failed call leaves the source usable:
// the next call tries to recover (for example by reconnecting to the display).
class DesktopSource {
public:
    virtual ~DesktopSource() = default;

    virtual Result<DesktopFrame> next_frame() = 0;
    virtual Result<PointerPosition> pointer_position() = 0;
};

}  // namespace tarnwick::platform
