// AVX-512 row kernels: the AVX2 arithmetic on 16 pixels per vector, narrowing to bytes
// with the truncating moves instead of packs and lane fix-ups.

#include <immintrin.h>

#include "capture/yuv_converter.h"
#include "capture/yuv_kernels.h"

// GCC 12's AVX-512 intrinsics fill unused masked lanes from a deliberately
// uninitialised vector, which its own warning then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define TARNWICK_VECTOR __attribute__((target("avx512f,avx512bw")))

namespace tarnwick::capture {
namespace {

using Vec = __m512i;

TARNWICK_VECTOR inline Vec splat(std::int32_t i) { return _mm512_set1_epi32(i); }
TARNWICK_VECTOR inline Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
TARNWICK_VECTOR inline Vec sub(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
TARNWICK_VECTOR inline Vec bit_and(Vec a, Vec b) { return _mm512_and_si512(a, b); }
TARNWICK_VECTOR inline Vec bit_or(Vec a, Vec b) { return _mm512_or_si512(a, b); }
template <int N>
TARNWICK_VECTOR inline Vec shift_left(Vec a) { return _mm512_slli_epi32(a, N); }
template <int N>
TARNWICK_VECTOR inline Vec shift_right(Vec a) { return _mm512_srli_epi32(a, N); }
template <int N>
TARNWICK_VECTOR inline Vec shift_right64(Vec a) { return _mm512_srli_epi64(a, N); }
TARNWICK_VECTOR inline Vec multiply_add16(Vec a, Vec b) { return _mm512_madd_epi16(a, b); }
TARNWICK_VECTOR inline Vec multiply_even32(Vec a, Vec b) { return _mm512_mul_epu32(a, b); }
TARNWICK_VECTOR inline Vec blend_odd(Vec even, Vec odd) { return _mm512_mask_blend_epi32(0xaaaa, even, odd); }

#include "capture/yuv_kernels_vector.inc"

TARNWICK_VECTOR inline Vec load(const std::uint8_t* src, int pixel) { return _mm512_loadu_si512(src + 4 * pixel); }

// Sixteen 32-bit values below 256 as 16 bytes.
TARNWICK_VECTOR inline void store_bytes(std::uint8_t* dst, Vec values) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm512_cvtepi32_epi8(values));
}

TARNWICK_VECTOR void luma_row(const std::uint8_t* src, int src_width, std::uint8_t* y, int width) {
    int x = 0;
    for (; x + 16 <= src_width; x += 16) store_bytes(y + x, luma(channels(load(src, x))));
    scalar_luma(src, src_width, y, x, width);
}

TARNWICK_VECTOR void chroma_pair_row(const std::uint8_t* src, int src_width, std::uint8_t* uv, int samples) {
    const Vec odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    int i = 0;
    // 16 samples from the 32 pixels 2i .. 2i+31.
    for (; 2 * i + 32 <= src_width && i + 16 <= samples; i += 16) {
        const Channels c = channels(_mm512_permutex2var_epi32(load(src, 2 * i), odd, load(src, 2 * i + 16)));
        const Vec pairs = bit_or(chroma_blue(c), shift_left<8>(chroma_red(c)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * i), _mm512_cvtepi32_epi16(pairs));
    }
    scalar_chroma_pairs(src, src_width, uv, i, samples);
}

TARNWICK_VECTOR void chroma_planar_row(const std::uint8_t* src, int src_width, std::uint8_t* u, std::uint8_t* v,
                                       int width) {
    int x = 0;
    for (; x + 16 <= src_width; x += 16) {
        const Channels c = channels(load(src, x));
        store_bytes(u + x, chroma_blue(c));
        store_bytes(v + x, chroma_red(c));
    }
    scalar_chroma_planar(src, src_width, u, v, x, width);
}

}  // namespace

const YuvConverter::Kernels avx512_kernels{luma_row, chroma_pair_row, chroma_planar_row};

}  // namespace tarnwick::capture
