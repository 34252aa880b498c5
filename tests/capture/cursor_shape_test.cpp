/*
 * Feeds hand-built pointer bitmaps to convert_pointer_shape and checks what comes back pixel by
 * pixel, after decoding the returned PNGs with libspng. The first three tests take one bitmap type
 * each; the last gives input that must be refused with a set message. A result holds a main image
 * and, for the masked and monochrome shapes here, a second image to be XORed with the screen. Both
 * have the cursor's size, and a pixel that belongs to one is expected to be clear in the other.
 */
#include "capture/cursor_shape.h"

#include <array>

#include <gtest/gtest.h>

#include "decoding.h"

namespace tarnwick::capture {
namespace {

using Type = platform::PointerShape::Type;
using test::decode_png;
using test::Pixel;
using Image = test::RgbaImage;

// Pixels are compared on all four channels, so one that isn't drawn must have zero colour as well
// as zero alpha.
constexpr Pixel clear{0, 0, 0, 0};
constexpr Pixel white{255, 255, 255, 255};
constexpr Pixel black{0, 0, 0, 255};

// The height is that of the bitmap, which for a monochrome shape is twice the cursor's, as the AND
// and XOR masks are stacked. The hotspot is always (3, 5).
platform::PointerShape shape(Type type, std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                             std::vector<std::uint8_t> bytes) {
    return {type, width, height, pitch, 3, 5, std::move(bytes)};
}

TEST(PointerShape, ColourBecomesRgbaWithoutXorImage) {
    // 2×2, BGRA, rows 12 bytes apart (4 bytes of padding).
    const auto result = convert_pointer_shape(shape(Type::color, 2, 2, 12,
                                                    {10, 20, 30, 255, 1, 2, 3, 128, 9, 9, 9, 9,  //
                                                     0, 0, 0, 0, 200, 100, 50, 64, 9, 9, 9, 9}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->xor_shape);
    EXPECT_EQ(result->hotspot_x, 3);
    EXPECT_EQ(result->hotspot_y, 5);
    const Image main = decode_png(result->shape);
    ASSERT_EQ(main.width, 2u);
    ASSERT_EQ(main.height, 2u);
    // Red and blue swap places while alpha stays as given, and 128 or 64 doesn't scale the colour.
    // Row 1 starts at byte 12: taking rows as 8 bytes apart would read the padding and give 9, 9,
    // 9, 9 at (0, 1).
    EXPECT_EQ(main.at(0, 0), (Pixel{30, 20, 10, 255}));
    EXPECT_EQ(main.at(1, 0), (Pixel{3, 2, 1, 128}));
    EXPECT_EQ(main.at(0, 1), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(main.at(1, 1), (Pixel{50, 100, 200, 64}));
}

TEST(PointerShape, MaskedColourSplitsByMask) {
    // Mask 0: the colour drawn; 255: the colour XORed with the screen; other: neither.
    const auto result = convert_pointer_shape(
        shape(Type::masked_color, 3, 1, 12, {10, 20, 30, 0, 40, 50, 60, 255, 70, 80, 90, 128}));
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->xor_shape);
    const Image main = decode_png(result->shape), xor_image = decode_png(*result->xor_shape);
    ASSERT_EQ(main.pixels.size(), 3u);
    ASSERT_EQ(xor_image.pixels.size(), 3u);
    // The mask byte doesn't become the alpha: the pixel with mask 0 is opaque in the main image.
    const std::array<Pixel, 3> want_main{Pixel{30, 20, 10, 255}, clear, clear};
    const std::array<Pixel, 3> want_xor{clear, Pixel{60, 50, 40, 255}, clear};
    for (std::uint32_t x = 0; x < 3; ++x) {
        EXPECT_EQ(main.at(x, 0), want_main[x]) << x;
        EXPECT_EQ(xor_image.at(x, 0), want_xor[x]) << x;
    }
}

TEST(PointerShape, MonochromeMasks) {
    // 10 pixels wide (two mask bytes, pitch 3), two rows: AND rows then XOR rows.
    // Row 0 is an I-beam stroke: AND 1 everywhere, XOR 1 in column 4 only.
    // Row 1: AND 0 with XOR 0 (column 0) and XOR 1 (column 1, and 9 across the byte).
    const auto result = convert_pointer_shape(shape(Type::monochrome, 10, 4, 3,
                                                    {0xff, 0xff, 0x00,   // AND row 0
                                                     0x3f, 0x3f, 0x00,   // AND row 1: 0 in columns 0, 1, 8, 9
                                                     0x08, 0x00, 0x00,   // XOR row 0: column 4
                                                     0x40, 0x40, 0x00}));  // XOR row 1: columns 1, 9
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->xor_shape);
    const Image main = decode_png(result->shape), xor_image = decode_png(*result->xor_shape);
    ASSERT_EQ(main.width, 10u);
    ASSERT_EQ(main.height, 2u);
    ASSERT_EQ(xor_image.width, 10u);
    ASSERT_EQ(xor_image.height, 2u);
    for (std::uint32_t x = 0; x < 10; ++x) {
        EXPECT_EQ(main.at(x, 0), clear) << x;
        EXPECT_EQ(xor_image.at(x, 0), x == 4 ? white : clear) << x;
        // Bit 7 is the leftmost column, so 0x3f clears the first two columns of its byte and 0x40
        // sets the second. AND 0 draws black or white by the XOR bit; AND 1 with XOR 0 leaves the
        // screen alone. Columns 8 and 9 repeat 0 and 1 to show that the second mask byte is read.
        const Pixel want = x == 0 || x == 8 ? black : x == 1 || x == 9 ? white : clear;
        EXPECT_EQ(main.at(x, 1), want) << x;
        EXPECT_EQ(xor_image.at(x, 1), clear) << x;
    }
}

TEST(PointerShape, RefusesInvalidShapes) {
    struct Case {
        platform::PointerShape shape;
        const char* error;
    };
    // A monochrome height of 1 can't be split into two masks. The short buffers lack one byte: 15
    // of 2 × 8, and 3 of 4 × 1. The pitch of 7 is under the 8 bytes of two pixels. The last case
    // has sound dimensions, so only its type can be refused.
    const Case cases[] = {
        {shape(Type::color, 0, 2, 8, std::vector<std::uint8_t>(16)), "Invalid cursor dimensions"},
        {shape(Type::color, 2, 0, 8, std::vector<std::uint8_t>(16)), "Invalid cursor dimensions"},
        {shape(Type::monochrome, 8, 1, 1, std::vector<std::uint8_t>(2)), "Invalid cursor dimensions"},
        // Fewer bytes than the rows need, and a pitch shorter than a row.
        {shape(Type::color, 2, 2, 8, std::vector<std::uint8_t>(15)), "Invalid cursor dimensions"},
        {shape(Type::masked_color, 2, 2, 7, std::vector<std::uint8_t>(16)), "Invalid cursor dimensions"},
        {shape(Type::monochrome, 8, 4, 1, std::vector<std::uint8_t>(3)), "Invalid cursor dimensions"},
        {shape(static_cast<Type>(7), 2, 2, 8, std::vector<std::uint8_t>(16)), "Invalid cursor shape type"},
    };
    for (const Case& c : cases) {
        const auto result = convert_pointer_shape(c.shape);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
}

}  // namespace
}  // namespace tarnwick::capture
