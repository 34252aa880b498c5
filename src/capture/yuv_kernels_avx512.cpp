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

typedef std::uint32_t Vec __attribute__((vector_size(64)));
using Reg = __m512i;

TARNWICK_VECTOR inline Vec multiply_add16(Vec a, Vec b) { return Vec(_mm512_madd_epi16(Reg(a), Reg(b))); }
TARNWICK_VECTOR inline Vec multiply_even32(Vec a, Vec b) { return Vec(_mm512_mul_epu32(Reg(a), Reg(b))); }
template <int N>
TARNWICK_VECTOR inline Vec shift_right64(Vec a) { return Vec(_mm512_srli_epi64(Reg(a), N)); }
TARNWICK_VECTOR inline Vec blend_odd(Vec even, Vec odd) { return Vec(_mm512_mask_blend_epi32(0xaaaa, Reg(even), Reg(odd))); }

#include "capture/yuv_kernels_vector.inc"

TARNWICK_VECTOR inline Channels load_channels(const std::uint8_t* src, int pixel) {
    return channels(Vec(_mm512_loadu_si512(src + 4 * pixel)));
}

// Sixteen 32-bit values below 256 as 16 bytes.
TARNWICK_VECTOR inline void store_bytes(std::uint8_t* dst, Vec values) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm512_cvtepi32_epi8(Reg(values)));
}

TARNWICK_VECTOR void luma_row(const std::uint8_t* src, int src_width, std::uint8_t* y, int width) {
    int x = 0;
    for (; x + 16 <= src_width; x += 16) store_bytes(y + x, luma(load_channels(src, x)));
    scalar_luma(src, src_width, y, x, width);
}

TARNWICK_VECTOR void chroma_pair_row(const std::uint8_t* src, int src_width, std::uint8_t* uv, int samples) {
    const Reg odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    int i = 0;
    // 16 samples from the 32 pixels 2i .. 2i+31.
    for (; 2 * i + 32 <= src_width && i + 16 <= samples; i += 16) {
        const Reg first = _mm512_loadu_si512(src + 8 * i), next = _mm512_loadu_si512(src + 8 * i + 64);
        const Channels c = channels(Vec(_mm512_permutex2var_epi32(first, odd, next)));
        const Vec pairs = chroma_blue(c) | (chroma_red(c) << 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * i), _mm512_cvtepi32_epi16(Reg(pairs)));
    }
    scalar_chroma_pairs(src, src_width, uv, i, samples);
}

TARNWICK_VECTOR void chroma_planar_row(const std::uint8_t* src, int src_width, std::uint8_t* u, std::uint8_t* v,
                                       int width) {
    int x = 0;
    for (; x + 16 <= src_width; x += 16) {
        const Channels c = load_channels(src, x);
        store_bytes(u + x, chroma_blue(c));
        store_bytes(v + x, chroma_red(c));
    }
    scalar_chroma_planar(src, src_width, u, v, x, width);
}

}  // namespace

const YuvConverter::Kernels avx512_kernels{luma_row, chroma_pair_row, chroma_planar_row};

}  // namespace tarnwick::capture
