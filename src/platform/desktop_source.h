#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "platform/yuv_frame.h"
#include "protocol/encoder_settings.h"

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

// What a source whose image lives on a GPU offers instead of its pixels: the conversion
// to the encoder's planes on that GPU, so that only the planes are read back.
class ImageConverter {
public:
    virtual ~ImageConverter() = default;

    // The image of the frame that carried this converter, as planes of `width` ×
    // `height` (the encoder's, both even; the image may be one pixel narrower or
    // shorter, and its last column or row is then repeated) in `color_space`'s layout,
    // exactly as the CPU converter would make them. Valid until the next call or the
    // source's next `next_frame`.
    virtual Result<YuvFrame> convert(int width, int height, ColorSpace color_space) = 0;
};

struct DesktopFrame {
    // The current image with the pointer drawn in at its position. Without pixels when
    // `converter` is set: then only its size is given.
    DesktopImage image;
    // False when nothing on the screen changed since the previous call: the image
    // is then the previous one, reused without reading the screen again.
    bool updated = false;
    // Set only when the pointer shape changed since the previous call.
    std::optional<PointerShape> pointer_shape;
    // Set by a source that converts its images itself; owned by the source and valid
    // until its next `next_frame`.
    ImageConverter* converter = nullptr;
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
