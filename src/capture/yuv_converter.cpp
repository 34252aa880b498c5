/*
 * Converts BGRX desktop images to YUV planes row by row, with the arithmetic left to a table of
 * row functions. Creating a converter picks the table the processor can run, lays all planes out
 * in one buffer and notes where each begins. Converting checks the image against that layout, then
 * runs the luma pass and the chroma pass of the colour space. Both passes reach pixels through the
 * same two row lookups, and each conversion overwrites the buffer of the one before.
 */
#include "capture/yuv_converter.h"

#include <algorithm>

#include <fmt/format.h>

#include "capture/yuv_kernels.h"

namespace tarnwick::capture {
namespace {

// Plane rows start on cache lines.
constexpr int row_alignment = 64;

// Rounds up to a multiple of 64 by integer division: 1366 bytes give 1429 / 64 = 22, so a stride
// of 1408.
int aligned_stride(int row_bytes) {
    return (row_bytes + row_alignment - 1) / row_alignment * row_alignment;
}

// Null means the processor cannot run the kernels asked for by name, which create() turns into an
// error. `fastest` ends at the scalar table, so it is never null.
const YuvConverter::Kernels* kernels_for(ConverterKernel kernel) {
    switch (kernel) {
        case ConverterKernel::scalar:
            return &scalar_kernels;
        case ConverterKernel::avx2:
            return kernel_available(kernel) ? &avx2_kernels : nullptr;
        case ConverterKernel::avx512:
            return kernel_available(kernel) ? &avx512_kernels : nullptr;
        case ConverterKernel::fastest:
            if (kernel_available(ConverterKernel::avx512)) return &avx512_kernels;
            return kernel_available(ConverterKernel::avx2) ? &avx2_kernels : &scalar_kernels;
    }
    return nullptr;
}

}  // namespace

bool kernel_available(ConverterKernel kernel) {
    switch (kernel) {
        case ConverterKernel::avx2:
            return __builtin_cpu_supports("avx2");
        case ConverterKernel::avx512:
            // Both features are needed because the AVX-512 kernels are compiled for the two
            // together.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        case ConverterKernel::fastest:
        case ConverterKernel::scalar:
            return true;
    }
    return false;
}

Result<YuvConverter> YuvConverter::create(int width, int height, ColorSpace color_space, ConverterKernel kernel) {
    // Even sizes make the halvings by shift below exact, so no chroma column or row is lost.
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0)
        return fail(fmt::format("Invalid converter size {}x{}: the width and height must be even", width, height));
    YuvConverter converter;
    converter.kernels_ = kernels_for(kernel);
    if (!converter.kernels_) return fail("The processor lacks the instructions of the requested converter");
    converter.width_ = width;
    converter.height_ = height;
    converter.color_space_ = color_space;

    struct Layout {
        int row_bytes;
        int height;
    };
    // Luma comes first, then chroma: one plane of interleaved Cb, Cr pairs for 4:2:0 and 4:2:2,
    // two full planes for 4:4:4. convert() addresses the planes by this order. For 1366x768 in
    // 4:2:0 the total is 1408 * 768 + 1408 * 384 = 1622016 bytes.
    std::vector<Layout> layouts{{width, height}};
    switch (color_space) {
        case ColorSpace::Yuv420:
            layouts.push_back({2 * (width >> 1), height >> 1});
            break;
        case ColorSpace::Yuv422:
            layouts.push_back({2 * (width >> 1), height});
            break;
        case ColorSpace::Yuv444:
            layouts.push_back({width, height});
            layouts.push_back({width, height});
            break;
    }
    std::size_t total = 0;
    for (const Layout& l : layouts) total += static_cast<std::size_t>(aligned_stride(l.row_bytes)) * l.height;
    converter.storage_.resize(total);
    std::size_t offset = 0;
    for (const Layout& l : layouts) {
        const int stride = aligned_stride(l.row_bytes);
        // These pointers go into the storage, so they may only be taken after the resize above,
        // and the storage must not be resized later. Moving the converter keeps them valid, since
        // a moved vector hands over its buffer.
        converter.rows_.push_back(converter.storage_.data() + offset);
        converter.planes_.push_back({converter.storage_.data() + offset, stride, l.row_bytes, l.height});
        offset += static_cast<std::size_t>(stride) * l.height;
    }
    return converter;
}

Result<YuvFrame> YuvConverter::convert(const platform::DesktopImage& image) {
    const bool fits = (image.width == width_ || image.width == width_ - 1) &&
                      (image.height == height_ || image.height == height_ - 1);
    if (!fits)
        return fail(fmt::format("A desktop image of {}x{} does not fit a converter for {}x{}", image.width,
                                image.height, width_, height_));
    // The last row counts without its padding, so a buffer that ends right after the last pixel is
    // accepted. The height is at least 1 here, because the converter's is at least 2.
    const std::size_t needed =
        static_cast<std::size_t>(image.stride) * (image.height - 1) + static_cast<std::size_t>(image.width) * 4;
    if (image.stride < image.width * 4 || image.pixels.size() < needed)
        return fail("The desktop image's pixels are shorter than its size and stride");

    const std::uint8_t* src = image.pixels.data();
    // The row below a short image repeats its last one.
    auto src_row = [&](int y) {
        // With a converter height of 768 and an image height of 767, row 767 reads row 766 again.
        return src + static_cast<std::ptrdiff_t>(std::min(y, image.height - 1)) * image.stride;
    };
    auto plane_row = [&](int plane, int y) {
        return rows_[plane] + static_cast<std::ptrdiff_t>(y) * planes_[plane].stride;
    };

    // The kernels get both widths, so they can repeat the last pixel when the image is one column
    // short.
    for (int y = 0; y < height_; ++y) kernels_->luma_row(src_row(y), image.width, plane_row(0, y), width_);
    switch (color_space_) {
        case ColorSpace::Yuv420:
            // The chroma sample's centre falls on the lower pixel row of its pair.
            for (int y = 0; y < (height_ >> 1); ++y)
                kernels_->chroma_pair_row(src_row(2 * y + 1), image.width, plane_row(1, y), width_ >> 1);
            break;
        case ColorSpace::Yuv422:
            for (int y = 0; y < height_; ++y)
                kernels_->chroma_pair_row(src_row(y), image.width, plane_row(1, y), width_ >> 1);
            break;
        case ColorSpace::Yuv444:
            for (int y = 0; y < height_; ++y)
                kernels_->chroma_planar_row(src_row(y), image.width, plane_row(1, y), plane_row(2, y), width_);
            break;
    }
    return YuvFrame{planes_};
}

// These call the same functions as the scalar kernels, so they give the bytes a conversion writes
// for that pixel.
std::uint8_t bt709_y(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return yuv_int::y(r, g, b); }
std::uint8_t bt709_cb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return yuv_int::cb(r, g, b); }
std::uint8_t bt709_cr(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return yuv_int::cr(r, g, b); }

}  // namespace tarnwick::capture
