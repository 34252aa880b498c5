#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "platform/desktop_source.h"
#include "protocol/desktop_event.h"

namespace tarnwick::capture {

// A pointer shape as the clients draw it: "shape" is an RGBA PNG, and "xor_shape",
// for monochrome and masked colour shapes, an RGBA PNG of the pixels to be combined
// with the screen by exclusive or.
Result<CursorShapeContents> convert_pointer_shape(const platform::PointerShape& shape);

// 8-bit RGBA pixels, rows packed, as a PNG file.
Result<std::vector<std::uint8_t>> encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height);

}  // namespace tarnwick::capture
