/*
 * Converts the platform's pointer bitmaps into one or two RGBA PNGs with the hotspot.
 * convert_pointer_shape first checks that the bitmap is as large as its header fields claim, which
 * the unchecked pixel and bit readers rely on. It then sorts each pixel into a normal image, an
 * exclusive-or image or neither, and with_pngs encodes the results.
 */
#include "capture/cursor_shape.h"

#include <array>
#include <cstdlib>
#include <memory>

#include <spng.h>

namespace tarnwick::capture {
namespace {

using Type = platform::PointerShape::Type;

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// libspng allocates the finished PNG with malloc and leaves it to the caller, so it is released
// with free, apart from the context.
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};

struct Rgba {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width;
    std::uint32_t height;

    // Zero bytes are fully transparent black, so a pixel that is never set stays invisible. The
    // cast keeps the size from overflowing 32 bits.
    Rgba(std::uint32_t w, std::uint32_t h)
        : pixels(static_cast<std::size_t>(w) * h * 4, 0), width(w), height(h) {}

    void set(std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> rgba) {
        std::copy(rgba.begin(), rgba.end(), pixels.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
    }
};

constexpr std::array<std::uint8_t, 4> white{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> black{0, 0, 0, 255};

const std::uint8_t* pixel_at(const platform::PointerShape& shape, std::uint32_t x, std::uint32_t y) {
    return shape.bytes.data() + static_cast<std::size_t>(y) * shape.pitch + static_cast<std::size_t>(x) * 4;
}

// The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 of the row and shifts it
// right by 7 - 2 = 5. The caller must keep x and y inside the mask.
bool bit_at(const std::uint8_t* mask, std::uint32_t pitch, std::uint32_t x, std::uint32_t y) {
    return (mask[static_cast<std::size_t>(y) * pitch + x / 8] >> (7 - x % 8)) & 1;
}

// With a null xor_image, xor_shape keeps its initial value. The hotspot is copied unscaled, since
// the images have the bitmap's own width and pixel rows.
Result<CursorShapeContents> with_pngs(const Rgba& main, const Rgba* xor_image, const platform::PointerShape& shape) {
    CursorShapeContents contents;
    auto png = encode_rgba_png(main.pixels, main.width, main.height);
    if (!png) return std::unexpected(std::move(png.error()));
    contents.shape = std::move(*png);
    if (xor_image) {
        auto xor_png = encode_rgba_png(xor_image->pixels, xor_image->width, xor_image->height);
        if (!xor_png) return std::unexpected(std::move(xor_png.error()));
        contents.xor_shape = std::move(*xor_png);
    }
    contents.hotspot_x = shape.hotspot_x;
    contents.hotspot_y = shape.hotspot_y;
    return contents;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height) {
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail("Failed to create a PNG encoder");
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    // Output to memory must be chosen before encoding starts. Each later step runs only if err is
    // still 0, so the message names the first failure.
    int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (!err) err = spng_set_ihdr(ctx.get(), &ihdr);
    if (!err) err = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (err) return fail(std::string("PNG encoding failed: ") + spng_strerror(err));
    std::size_t length = 0;
    std::unique_ptr<void, MallocFree> buffer(spng_get_png_buffer(ctx.get(), &length, &err));
    if (!buffer) return fail(std::string("PNG encoding failed: ") + spng_strerror(err));
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

Result<CursorShapeContents> convert_pointer_shape(const platform::PointerShape& shape) {
    if (shape.type != Type::color && shape.type != Type::masked_color && shape.type != Type::monochrome)
        return fail("Invalid cursor shape type");
    // A monochrome bitmap stacks an AND mask on an XOR mask, so its height is twice the pointer's.
    // For 32x64 with a pitch of 4, rows is 32, a row needs 4 bytes and the data at least 4 * 64 =
    // 256.
    const std::uint32_t rows = shape.type == Type::monochrome ? shape.height / 2 : shape.height;
    const std::uint64_t row_bytes =
        shape.type == Type::monochrome ? (std::uint64_t{shape.width} + 7) / 8 : std::uint64_t{shape.width} * 4;
    // The bitmap must hold every row it is said to have; monochrome has two masks.
    const std::uint64_t mask_rows = shape.type == Type::monochrome ? 2ull * rows : rows;
    // Computed in 64 bits so that a huge width or pitch cannot wrap round and pass. A monochrome
    // height of 1 gives no rows and is refused here.
    if (shape.width == 0 || rows == 0 || shape.pitch < row_bytes ||
        shape.bytes.size() < std::uint64_t{shape.pitch} * mask_rows)
        return fail("Invalid cursor dimensions");

    Rgba main(shape.width, rows);
    switch (shape.type) {
        case Type::color: {
            for (std::uint32_t y = 0; y < rows; ++y)
                for (std::uint32_t x = 0; x < shape.width; ++x) {
                    const std::uint8_t* p = pixel_at(shape, x, y);
                    // The source stores blue, green, red, alpha; the first and third bytes change
                    // places for RGBA.
                    main.set(x, y, {p[2], p[1], p[0], p[3]});
                }
            return with_pngs(main, nullptr, shape);
        }
        case Type::masked_color: {
            Rgba xor_image(shape.width, rows);
            for (std::uint32_t y = 0; y < rows; ++y)
                for (std::uint32_t x = 0; x < shape.width; ++x) {
                    const std::uint8_t* p = pixel_at(shape, x, y);
                    const std::array<std::uint8_t, 4> colour{p[2], p[1], p[0], 255};
                    // Here the fourth byte is a mask, not an alpha: 0 paints the colour, 255
                    // combines it with the screen. Any other value leaves the pixel transparent in
                    // both images. The bytes {10, 20, 30, 0} become an opaque (30, 20, 10) in
                    // `main`.
                    if (p[3] == 0) main.set(x, y, colour);
                    else if (p[3] == 255) xor_image.set(x, y, colour);
                }
            return with_pngs(main, &xor_image, shape);
        }
        case Type::monochrome: {
            Rgba xor_image(shape.width, rows);
            const std::uint8_t* and_mask = shape.bytes.data();
            const std::uint8_t* xor_mask = and_mask + static_cast<std::size_t>(shape.pitch) * rows;
            for (std::uint32_t y = 0; y < rows; ++y)
                for (std::uint32_t x = 0; x < shape.width; ++x) {
                    const bool and_bit = bit_at(and_mask, shape.pitch, x, y);
                    const bool xor_bit = bit_at(xor_mask, shape.pitch, x, y);
                    // AND 0 paints: black for XOR 0, white for XOR 1. AND 1 with XOR 0 leaves the
                    // screen as it is; AND 1 with XOR 1 puts white in the exclusive-or image,
                    // which inverts the screen, so 200 becomes 55.
                    if (!and_bit) main.set(x, y, xor_bit ? white : black);
                    else if (xor_bit) xor_image.set(x, y, white);
                }
            return with_pngs(main, &xor_image, shape);
        }
    }
    return fail("Invalid cursor shape type");
}

}  // namespace tarnwick::capture
