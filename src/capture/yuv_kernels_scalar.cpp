/*
 * Plain one-pixel-at-a-time row conversion. The range functions do the work: the table's row
 * functions call them from column 0, and the vector kernels call them for the columns left at the
 * end of a row.
 */
#include "capture/yuv_converter.h"
#include "capture/yuv_kernels.h"

namespace tarnwick::capture {
namespace {

// Columns past the source repeat its last pixel, so `src_width` must be at least 1.
const std::uint8_t* pixel(const std::uint8_t* src, int src_width, int x) {
    return src + 4 * (x < src_width ? x : src_width - 1);
}

void luma_row(const std::uint8_t* src, int src_width, std::uint8_t* y, int width) {
    scalar_luma(src, src_width, y, 0, width);
}

void chroma_pair_row(const std::uint8_t* src, int src_width, std::uint8_t* uv, int samples) {
    scalar_chroma_pairs(src, src_width, uv, 0, samples);
}

void chroma_planar_row(const std::uint8_t* src, int src_width, std::uint8_t* u, std::uint8_t* v, int width) {
    scalar_chroma_planar(src, src_width, u, v, 0, width);
}

}  // namespace

void scalar_luma(const std::uint8_t* src, int src_width, std::uint8_t* y, int begin, int end) {
    for (int x = begin; x < end; ++x) {
        const std::uint8_t* p = pixel(src, src_width, x);
        // Pixels are stored blue, green, red, while the equations take red first.
        y[x] = yuv_int::y(p[2], p[1], p[0]);
    }
}

void scalar_chroma_pairs(const std::uint8_t* src, int src_width, std::uint8_t* uv, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        // Sample 3 reads pixel 7. In a row of 7 source pixels that is clamped to pixel 6.
        const std::uint8_t* p = pixel(src, src_width, 2 * i + 1);
        uv[2 * i] = yuv_int::cb(p[2], p[1], p[0]);
        uv[2 * i + 1] = yuv_int::cr(p[2], p[1], p[0]);
    }
}

void scalar_chroma_planar(const std::uint8_t* src, int src_width, std::uint8_t* u, std::uint8_t* v, int begin,
                          int end) {
    for (int x = begin; x < end; ++x) {
        const std::uint8_t* p = pixel(src, src_width, x);
        u[x] = yuv_int::cb(p[2], p[1], p[0]);
        v[x] = yuv_int::cr(p[2], p[1], p[0]);
    }
}

const YuvConverter::Kernels scalar_kernels{luma_row, chroma_pair_row, chroma_planar_row};

}  // namespace tarnwick::capture
