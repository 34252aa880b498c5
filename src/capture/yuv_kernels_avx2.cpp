// AVX2 row kernels: 32 pixels per step, in exact integers like the scalar ones. Compiled
// for AVX2 function by function, so the rest of the program keeps its baseline and the
// converter only picks these after asking the processor.

#include <immintrin.h>

#include "capture/yuv_converter.h"
#include "capture/yuv_kernels.h"

#define TARNWICK_AVX2 __attribute__((target("avx2")))

namespace tarnwick::capture {
namespace {

// ⌊n / d⌋ as ⌊n · m / 2^s⌋ with m = ⌈2^s / d⌉, exact for every n below 2^bits when
// n · (m·d − 2^s) < 2^s, and m fits the 32-bit multiplier.
struct Reciprocal {
    std::uint32_t m;
    int s;
};

constexpr Reciprocal reciprocal(std::uint64_t d, int s, int bits) {
    const std::uint64_t m = ((std::uint64_t{1} << s) + d - 1) / d;
    if (m >> 32) throw "multiplier does not fit 32 bits";
    if ((std::uint64_t{1} << bits) * (m * d - (std::uint64_t{1} << s)) >= (std::uint64_t{1} << s))
        throw "division not exact over the range";
    return {static_cast<std::uint32_t>(m), s};
}

constexpr Reciprocal y_recip = reciprocal(yuv_int::y_div, 48, 28);
constexpr Reciprocal cb_recip = reciprocal(yuv_int::cb_div, 52, 30);
constexpr Reciprocal cr_recip = reciprocal(yuv_int::cr_div, 50, 29);
static_assert(yuv_int::y_bias + 73ull * 2550000 < (1ull << 28));
static_assert(yuv_int::cb_bias + 112ull * 9278 * 255 < (1ull << 30));
static_assert(yuv_int::cr_bias + 112ull * 7874 * 255 < (1ull << 29));

template <Reciprocal R>
TARNWICK_AVX2 inline __m256i divide(__m256i n) {
    const __m256i m = _mm256_set1_epi32(static_cast<int>(R.m));
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, m), R.s);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(n, 32), m);
    return _mm256_or_si256(even, _mm256_slli_epi64(_mm256_srli_epi64(odd, R.s), 32));
}

// Two signed 16-bit coefficients, for _mm256_madd_epi16 over (B, R) or (G, 0) pairs.
TARNWICK_AVX2 inline __m256i coefficients(std::int16_t low, std::int16_t high) {
    return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(low) |
                                              (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16)));
}

struct Channels {
    __m256i blue_red;  // 16-bit B and R of each pixel
    __m256i green;     // G in the low 16 bits of each pixel
};

TARNWICK_AVX2 inline Channels channels(__m256i bgrx) {
    const __m256i low_bytes = _mm256_set1_epi32(0x00ff00ff);
    return {_mm256_and_si256(bgrx, low_bytes), _mm256_and_si256(_mm256_srli_epi32(bgrx, 8), _mm256_set1_epi32(0xff))};
}

TARNWICK_AVX2 inline __m256i luma(Channels c) {
    const __m256i n = _mm256_add_epi32(_mm256_madd_epi16(c.blue_red, coefficients(722, 2126)),
                                       _mm256_madd_epi16(c.green, coefficients(7152, 0)));
    // 73·n = 64n + 8n + n
    const __m256i scaled = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(n, 6), _mm256_slli_epi32(n, 3)), n);
    return divide<y_recip>(_mm256_add_epi32(scaled, _mm256_set1_epi32(yuv_int::y_bias)));
}

// 112·x = 128x − 16x, exact in two's complement for the signed sums below.
TARNWICK_AVX2 inline __m256i times_112(__m256i x) {
    return _mm256_sub_epi32(_mm256_slli_epi32(x, 7), _mm256_slli_epi32(x, 4));
}

TARNWICK_AVX2 inline __m256i chroma_blue(Channels c) {
    const __m256i m = _mm256_add_epi32(_mm256_madd_epi16(c.blue_red, coefficients(9278, -2126)),
                                       _mm256_madd_epi16(c.green, coefficients(-7152, 0)));
    return divide<cb_recip>(_mm256_add_epi32(times_112(m), _mm256_set1_epi32(yuv_int::cb_bias)));
}

TARNWICK_AVX2 inline __m256i chroma_red(Channels c) {
    const __m256i l = _mm256_add_epi32(_mm256_madd_epi16(c.blue_red, coefficients(-722, 7874)),
                                       _mm256_madd_epi16(c.green, coefficients(-7152, 0)));
    return divide<cr_recip>(_mm256_add_epi32(times_112(l), _mm256_set1_epi32(yuv_int::cr_bias)));
}

// Four vectors of eight 32-bit values below 256 as 32 bytes in order.
TARNWICK_AVX2 inline __m256i pack_bytes(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

TARNWICK_AVX2 inline __m256i load(const std::uint8_t* src, int pixel) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * pixel));
}

TARNWICK_AVX2 inline void store(std::uint8_t* dst, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
}

TARNWICK_AVX2 void luma_row(const std::uint8_t* src, int src_width, std::uint8_t* y, int width) {
    int x = 0;
    for (; x + 32 <= src_width; x += 32) {
        store(y + x, pack_bytes(luma(channels(load(src, x))), luma(channels(load(src, x + 8))),
                                luma(channels(load(src, x + 16))), luma(channels(load(src, x + 24)))));
    }
    scalar_luma(src, src_width, y, x, width);
}

// The odd pixels of 16 consecutive pixels.
TARNWICK_AVX2 inline __m256i odd_pixels(__m256i first8, __m256i next8) {
    const __m256i odd_first = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
    return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(first8, odd_first),
                                     _mm256_permutevar8x32_epi32(next8, odd_first), 0x20);
}

TARNWICK_AVX2 void chroma_pair_row(const std::uint8_t* src, int src_width, std::uint8_t* uv, int samples) {
    int i = 0;
    // 16 samples from the 32 pixels 2i .. 2i+31.
    for (; 2 * i + 32 <= src_width && i + 16 <= samples; i += 16) {
        const Channels a = channels(odd_pixels(load(src, 2 * i), load(src, 2 * i + 8)));
        const Channels b = channels(odd_pixels(load(src, 2 * i + 16), load(src, 2 * i + 24)));
        const __m256i pairs_a = _mm256_or_si256(chroma_blue(a), _mm256_slli_epi32(chroma_red(a), 8));
        const __m256i pairs_b = _mm256_or_si256(chroma_blue(b), _mm256_slli_epi32(chroma_red(b), 8));
        store(uv + 2 * i, _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs_a, pairs_b), 0b11'01'10'00));
    }
    scalar_chroma_pairs(src, src_width, uv, i, samples);
}

TARNWICK_AVX2 void chroma_planar_row(const std::uint8_t* src, int src_width, std::uint8_t* u, std::uint8_t* v,
                                     int width) {
    int x = 0;
    for (; x + 32 <= src_width; x += 32) {
        const Channels c0 = channels(load(src, x));
        const Channels c1 = channels(load(src, x + 8));
        const Channels c2 = channels(load(src, x + 16));
        const Channels c3 = channels(load(src, x + 24));
        store(u + x, pack_bytes(chroma_blue(c0), chroma_blue(c1), chroma_blue(c2), chroma_blue(c3)));
        store(v + x, pack_bytes(chroma_red(c0), chroma_red(c1), chroma_red(c2), chroma_red(c3)));
    }
    scalar_chroma_planar(src, src_width, u, v, x, width);
}

}  // namespace

const YuvConverter::Kernels avx2_kernels{luma_row, chroma_pair_row, chroma_planar_row};

}  // namespace tarnwick::capture
