#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "platform/desktop_source.h"
#include "platform/yuv_frame.h"
#include "protocol/encoder_settings.h"

namespace tarnwick::capture {

using platform::YuvFrame;
using platform::YuvPlane;

// Which code converts the rows: `fastest` picks the widest vector code the processor
// runs, `scalar` the plain reference the vector code must match byte for byte.
enum class ConverterKernel { fastest, scalar, avx2, avx512 };

bool kernel_available(ConverterKernel kernel);

// BGRX desktop images to YUV planes with the BT.709 limited-range equations, rounded to
// nearest, and point-sampled chroma: each chroma sample takes the pixel at its centre
// (the odd column, and for yuv420 the odd row, of the pixels it covers) without
// averaging. Planes are allocated once; converting allocates nothing.
class YuvConverter {
public:
    // `width` and `height` are the encoder's, both even; images one pixel narrower or
    // shorter are accepted and their last column or row repeated.
    static Result<YuvConverter> create(int width, int height, ColorSpace color_space,
                                       ConverterKernel kernel = ConverterKernel::fastest);

    YuvConverter(YuvConverter&&) = default;
    YuvConverter& operator=(YuvConverter&&) = default;

    // The frame is valid until the next conversion or the converter's destruction.
    Result<YuvFrame> convert(const platform::DesktopImage& image);

    int width() const { return width_; }
    int height() const { return height_; }
    ColorSpace color_space() const { return color_space_; }

    struct Kernels;

private:
    YuvConverter() = default;

    int width_ = 0;
    int height_ = 0;
    ColorSpace color_space_ = ColorSpace::Yuv420;
    const Kernels* kernels_ = nullptr;
    std::vector<std::uint8_t> storage_;
    std::vector<YuvPlane> planes_;
    std::vector<std::uint8_t*> rows_;  // the planes' first rows, writable
};

// The equations for one pixel, exact to the rational BT.709 limited-range definition
// (16 + 219·E' for luma, 128 + 224·(B'−E')/1.8556 and 128 + 224·(R'−E')/1.5748 for
// chroma), rounded half up.
std::uint8_t bt709_y(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::uint8_t bt709_cb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::uint8_t bt709_cr(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace tarnwick::capture
