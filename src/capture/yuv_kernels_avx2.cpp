// AVX2 row kernels: 32 pixels per step, in exact integers like the scalar ones. Compiled
// for AVX2 function by function, so the rest of the program keeps its baseline and the
// converter only picks these after asking the processor.

#include <immintrin.h>

#include "capture/yuv_converter.h"
#include "capture/yuv_kernels.h"

#define TARNWICK_VECTOR __attribute__((target("avx2")))

namespace tarnwick::capture {
namespace {

// A compiler vector type, so operators such as | and << work on each 32-bit lane. This type and
// the helpers below come before the include because its code is compiled here against them; the
// AVX-512 file defines the same names at its own width.
typedef std::uint32_t Vec __attribute__((vector_size(32)));
using Reg = __m256i;

TARNWICK_VECTOR inline Vec multiply_add16(Vec a, Vec b) { return Vec(_mm256_madd_epi16(Reg(a), Reg(b))); }
// Multiplies only lanes 0, 2, 4 and 6, each into a full 64-bit product that fills two lanes.
TARNWICK_VECTOR inline Vec multiply_even32(Vec a, Vec b) { return Vec(_mm256_mul_epu32(Reg(a), Reg(b))); }
template <int N>
TARNWICK_VECTOR inline Vec shift_right64(Vec a) { return Vec(_mm256_srli_epi64(Reg(a), N)); }
// Lanes 1, 3, 5 and 7 come from `odd`, the others from `even`.
TARNWICK_VECTOR inline Vec blend_odd(Vec even, Vec odd) { return Vec(_mm256_blend_epi32(Reg(even), Reg(odd), 0b10101010)); }

#include "capture/yuv_kernels_vector.inc"

// Four vectors of eight 32-bit values below 256 as 32 bytes in order.
TARNWICK_VECTOR inline Reg pack_bytes(Vec a, Vec b, Vec c, Vec d) {
    // The packs work within each 128-bit half, which leaves groups of four bytes in the order a0
    // b0 c0 d0 a1 b1 c1 d1, where 0 and 1 are the halves of a vector. The permutation brings them
    // to a0 a1 b0 b1 c0 c1 d0 d1.
    const Reg bytes = _mm256_packus_epi16(_mm256_packus_epi32(Reg(a), Reg(b)), _mm256_packus_epi32(Reg(c), Reg(d)));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

TARNWICK_VECTOR inline Reg load(const std::uint8_t* src, int pixel) {
    return _mm256_loadu_si256(reinterpret_cast<const Reg*>(src + 4 * pixel));
}

TARNWICK_VECTOR inline void store(std::uint8_t* dst, Reg v) { _mm256_storeu_si256(reinterpret_cast<Reg*>(dst), v); }

TARNWICK_VECTOR inline Channels load_channels(const std::uint8_t* src, int pixel) {
    return channels(Vec(load(src, pixel)));
}

TARNWICK_VECTOR void luma_row(const std::uint8_t* src, int src_width, std::uint8_t* y, int width) {
    int x = 0;
    // The limit is the source width, not the output width, so no load passes the last real pixel.
    // With 1365 source pixels and a width of 1366, the loop stops at 1344 and the scalar code does
    // the last 22, repeating pixel 1364.
    for (; x + 32 <= src_width; x += 32) {
        store(y + x, pack_bytes(luma(load_channels(src, x)), luma(load_channels(src, x + 8)),
                                luma(load_channels(src, x + 16)), luma(load_channels(src, x + 24))));
    }
    scalar_luma(src, src_width, y, x, width);
}

// The odd pixels of the 16 pixels from `pixel` on.
TARNWICK_VECTOR inline Channels odd_pixels(const std::uint8_t* src, int pixel) {
    // Each load puts its four odd pixels in both halves, and selector 0x20 joins the two low
    // halves: pixels 1, 3, 5, 7 and then 9, 11, 13, 15.
    const Reg odd_first = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
    return channels(Vec(_mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(load(src, pixel), odd_first),
                                                  _mm256_permutevar8x32_epi32(load(src, pixel + 8), odd_first), 0x20)));
}

// The loop is bounded twice: by source pixels, so that loads stay in the row, and by samples, so
// that stores stay in the output.
TARNWICK_VECTOR void chroma_pair_row(const std::uint8_t* src, int src_width, std::uint8_t* uv, int samples) {
    int i = 0;
    // 16 samples from the 32 pixels 2i .. 2i+31.
    for (; 2 * i + 32 <= src_width && i + 16 <= samples; i += 16) {
        const Channels a = odd_pixels(src, 2 * i);
        const Channels b = odd_pixels(src, 2 * i + 16);
        // Cb in the low byte and Cr above it land in memory as Cb, Cr, as x86 is little-endian.
        const Vec pairs_a = chroma_blue(a) | (chroma_red(a) << 8);
        const Vec pairs_b = chroma_blue(b) | (chroma_red(b) << 8);
        // The pack again interleaves the halves of its inputs, and the permutation swaps the
        // middle two 64-bit groups to restore sample order.
        store(uv + 2 * i, _mm256_permute4x64_epi64(_mm256_packus_epi32(Reg(pairs_a), Reg(pairs_b)), 0b11'01'10'00));
    }
    scalar_chroma_pairs(src, src_width, uv, i, samples);
}

TARNWICK_VECTOR void chroma_planar_row(const std::uint8_t* src, int src_width, std::uint8_t* u, std::uint8_t* v,
                                       int width) {
    int x = 0;
    for (; x + 32 <= src_width; x += 32) {
        const Channels c0 = load_channels(src, x);
        const Channels c1 = load_channels(src, x + 8);
        const Channels c2 = load_channels(src, x + 16);
        const Channels c3 = load_channels(src, x + 24);
        store(u + x, pack_bytes(chroma_blue(c0), chroma_blue(c1), chroma_blue(c2), chroma_blue(c3)));
        store(v + x, pack_bytes(chroma_red(c0), chroma_red(c1), chroma_red(c2), chroma_red(c3)));
    }
    scalar_chroma_planar(src, src_width, u, v, x, width);
}

}  // namespace

// The initialisers follow the member order of Kernels. The extern declaration in the header gives
// this const object the external linkage the converter needs.
const YuvConverter::Kernels avx2_kernels{luma_row, chroma_pair_row, chroma_planar_row};

}  // namespace tarnwick::capture
