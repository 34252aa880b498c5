// The pointer's shape as the GDI source reads it from a cursor (under Wine in ./test):
// the three layouts the shape conversion takes, with their masks in the right order and
// bit order, and the hotspot.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/gdi_desktop_source.h"

namespace tarnwick::platform {
namespace {

constexpr int side = 32;
constexpr std::size_t mono_pitch = side / 8;

// A colour cursor from a 32-bit top-down DIB `bgra` and a 1-bit AND mask `and_mask`.
HCURSOR colour_cursor(const std::vector<std::uint8_t>& bgra, const std::vector<std::uint8_t>& and_mask, int hx, int hy) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = side;
    info.bmiHeader.biHeight = -side;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP colour = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::memcpy(bits, bgra.data(), bgra.size());
    // CreateBitmap takes rows padded to 16 bits; 32 pixels are 4 bytes either way.
    const HBITMAP mask = ::CreateBitmap(side, side, 1, 1, and_mask.data());
    ICONINFO icon{FALSE, static_cast<DWORD>(hx), static_cast<DWORD>(hy), mask, colour};
    const HCURSOR cursor = ::CreateIconIndirect(&icon);
    ::DeleteObject(colour);
    ::DeleteObject(mask);
    return cursor;
}

TEST(PointerShape, AMonochromeCursorIsItsAndMaskAboveItsXorMask) {
    // An I-beam: the AND mask clear (opaque) on row 3, the XOR mask set (inverting) in
    // column 9 and on row 3 between columns 0 and 7.
    std::vector<std::uint8_t> and_mask(mono_pitch * side, 0xFF);
    std::vector<std::uint8_t> xor_mask(mono_pitch * side, 0x00);
    for (std::size_t x = 0; x < mono_pitch; ++x) and_mask[3 * mono_pitch + x] = 0x00;
    for (int y = 0; y < side; ++y) xor_mask[static_cast<std::size_t>(y) * mono_pitch + 1] = 0x40;  // column 9
    xor_mask[3 * mono_pitch] = 0xFF;
    const HCURSOR cursor = ::CreateCursor(::GetModuleHandleW(nullptr), 4, 6, side, side, and_mask.data(), xor_mask.data());
    ASSERT_NE(cursor, nullptr);
    const auto shape = read_pointer_shape(cursor);
    ::DestroyCursor(cursor);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->type, PointerShape::Type::monochrome);
    EXPECT_EQ(shape->width, 32u);
    EXPECT_EQ(shape->height, 64u);
    EXPECT_EQ(shape->pitch, mono_pitch);
    EXPECT_EQ(shape->hotspot_x, 4);
    EXPECT_EQ(shape->hotspot_y, 6);
    std::vector<std::uint8_t> both = and_mask;
    both.insert(both.end(), xor_mask.begin(), xor_mask.end());
    EXPECT_EQ(shape->bytes, both);
}

TEST(PointerShape, AColourCursorWithAlphaKeepsItsPixels) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(side) * side * 4, 0);
    const std::size_t at = (5 * side + 7) * 4;  // x 7, y 5: half-transparent red
    bgra[at + 2] = 0xFF;
    bgra[at + 3] = 0x80;
    const HCURSOR cursor = colour_cursor(bgra, std::vector<std::uint8_t>(mono_pitch * side, 0xFF), 1, 2);
    ASSERT_NE(cursor, nullptr);
    const auto shape = read_pointer_shape(cursor);
    ::DestroyCursor(cursor);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->type, PointerShape::Type::color);
    EXPECT_EQ(shape->width, 32u);
    EXPECT_EQ(shape->height, 32u);
    EXPECT_EQ(shape->pitch, 128u);
    EXPECT_EQ(shape->hotspot_x, 1);
    EXPECT_EQ(shape->hotspot_y, 2);
    EXPECT_EQ(shape->bytes, bgra);
}

TEST(PointerShape, AColourCursorWithoutAlphaCarriesItsAndMaskAsTheMaskByte) {
    // Blue everywhere; the AND mask set (combine with the screen) on row 0, columns 0–7.
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(side) * side * 4, 0);
    for (std::size_t i = 0; i < bgra.size(); i += 4) bgra[i] = 0xFF;
    std::vector<std::uint8_t> and_mask(mono_pitch * side, 0x00);
    and_mask[0] = 0xFF;
    const HCURSOR cursor = colour_cursor(bgra, and_mask, 0, 0);
    ASSERT_NE(cursor, nullptr);
    const auto shape = read_pointer_shape(cursor);
    ::DestroyCursor(cursor);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->type, PointerShape::Type::masked_color);
    auto expected = bgra;
    for (std::size_t x = 0; x < 8; ++x) expected[x * 4 + 3] = 0xFF;
    EXPECT_EQ(shape->bytes, expected);
}

}  // namespace
}  // namespace tarnwick::platform
