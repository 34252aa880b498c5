#pragma once

// Row kernels of YuvConverter. Private to the capture library.

#include <cstdint>

namespace tarnwick::capture {

// Source rows are BGRX pixels; `src_width` may be one less than the row width written,
// in which case the last source pixel stands in for the missing one.
struct YuvConverter::Kernels {
    // Y of pixels 0 .. width-1.
    void (*luma_row)(const std::uint8_t* src, int src_width, std::uint8_t* y, int width);
    // Cb, Cr pairs of `samples` chroma samples, sample i taken from pixel 2i+1.
    void (*chroma_pair_row)(const std::uint8_t* src, int src_width, std::uint8_t* uv, int samples);
    // Cb and Cr of pixels 0 .. width-1 into two planes.
    void (*chroma_planar_row)(const std::uint8_t* src, int src_width, std::uint8_t* u, std::uint8_t* v,
                              int width);
};

extern const YuvConverter::Kernels scalar_kernels;
extern const YuvConverter::Kernels avx2_kernels;
extern const YuvConverter::Kernels avx512_kernels;

// The scalar kernels over part of a row (x or sample index begin .. end-1), for the
// columns the vector kernels leave over.
void scalar_luma(const std::uint8_t* src, int src_width, std::uint8_t* y, int begin, int end);
void scalar_chroma_pairs(const std::uint8_t* src, int src_width, std::uint8_t* uv, int begin, int end);
void scalar_chroma_planar(const std::uint8_t* src, int src_width, std::uint8_t* u, std::uint8_t* v, int begin,
                          int end);

// The equations in exact integers. With N, M, L scaled by 10000·255:
//   Y  = ⌊16.5 + 219·N / 2550000⌋          = ⌊(14025000 + 73·N) / 850000⌋
//   Cb = ⌊128.5 + 224·M / (2550000·1.8556)⌋ = ⌊(304016865 + 112·M) / 2365890⌋
//   Cr = ⌊128.5 + 224·L / (2550000·1.5748)⌋ = ⌊(258011295 + 112·L) / 2007870⌋
// Every numerator is positive and below 2^30 for 8-bit inputs.
namespace yuv_int {
inline constexpr std::uint32_t y_bias = 14025000, y_mul = 73, y_div = 850000;
inline constexpr std::uint32_t cb_bias = 304016865, cb_div = 2365890;
inline constexpr std::uint32_t cr_bias = 258011295, cr_div = 2007870;

inline constexpr std::uint8_t y(std::int32_t r, std::int32_t g, std::int32_t b) {
    const std::int32_t n = 2126 * r + 7152 * g + 722 * b;
    return static_cast<std::uint8_t>((y_bias + y_mul * static_cast<std::uint32_t>(n)) / y_div);
}
inline constexpr std::uint8_t cb(std::int32_t r, std::int32_t g, std::int32_t b) {
    const std::int32_t m = 9278 * b - 2126 * r - 7152 * g;
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(cb_bias) + 112 * m) /
                                     cb_div);
}
inline constexpr std::uint8_t cr(std::int32_t r, std::int32_t g, std::int32_t b) {
    const std::int32_t l = 7874 * r - 7152 * g - 722 * b;
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(cr_bias) + 112 * l) /
                                     cr_div);
}

// ⌊n / d⌋ as ⌊n · m / 2^s⌋ with m = ⌈2^s / d⌉, exact for every n below 2^bits when
// n · (m·d − 2^s) < 2^s, and m fits the 32-bit multiplier.
struct Reciprocal {
    std::uint32_t m;
    int s;
};

inline constexpr Reciprocal reciprocal(std::uint64_t d, int s, int bits) {
    const std::uint64_t m = ((std::uint64_t{1} << s) + d - 1) / d;
    if (m >> 32) throw "multiplier does not fit 32 bits";
    if ((std::uint64_t{1} << bits) * (m * d - (std::uint64_t{1} << s)) >= (std::uint64_t{1} << s))
        throw "division not exact over the range";
    return {static_cast<std::uint32_t>(m), s};
}

inline constexpr Reciprocal y_recip = reciprocal(y_div, 48, 28);
inline constexpr Reciprocal cb_recip = reciprocal(cb_div, 52, 30);
inline constexpr Reciprocal cr_recip = reciprocal(cr_div, 50, 29);
static_assert(y_bias + 73ull * 2550000 < (1ull << 28));
static_assert(cb_bias + 112ull * 9278 * 255 < (1ull << 30));
static_assert(cr_bias + 112ull * 7874 * 255 < (1ull << 29));

static_assert(y(255, 255, 255) == 235 && y(0, 0, 0) == 16);
static_assert(cb(0, 0, 255) == 240 && cb(255, 255, 0) == 16 && cr(255, 0, 0) == 240 && cr(0, 255, 255) == 16);
}  // namespace yuv_int

}  // namespace tarnwick::capture
