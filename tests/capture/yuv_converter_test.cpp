#include "capture/yuv_converter.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "allocation_probe.h"
#include "desktop_images.h"

namespace tarnwick::capture {
namespace {

using test::Rgb;
using test::TestImage;

struct Yuv {
    int y, cb, cr;
    friend bool operator==(const Yuv&, const Yuv&) = default;
};

std::ostream& operator<<(std::ostream& os, const Yuv& v) { return os << v.y << "/" << v.cb << "/" << v.cr; }

Yuv bt709(Rgb c) { return {bt709_y(c.r, c.g, c.b), bt709_cb(c.r, c.g, c.b), bt709_cr(c.r, c.g, c.b)}; }

TEST(Bt709, KnownColours) {
    struct Case {
        Rgb rgb;
        Yuv yuv;
    };
    const Case cases[] = {
        {{255, 255, 255}, {235, 128, 128}}, {{0, 0, 0}, {16, 128, 128}},    {{255, 0, 0}, {63, 102, 240}},
        {{0, 255, 0}, {173, 42, 26}},       {{0, 0, 255}, {32, 240, 118}},  {{128, 128, 128}, {126, 128, 128}},
        {{255, 255, 0}, {219, 16, 138}},    {{0, 255, 255}, {188, 154, 16}}, {{255, 0, 255}, {78, 214, 230}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bt709(c.rgb), c.yuv) << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b);
}

// The limited-range definition in doubles, rounded half up. Where a result lies on a
// rounding tie the double may fall either side of it, so there the integer form may
// differ by one; everywhere else they must agree.
TEST(Bt709, EveryColourMatchesTheDefinition) {
    auto check = [](double exact, int got, int r, int g, int b, const char* what) {
        const double rounded = std::floor(exact + 0.5);
        const bool tie = std::abs(exact - std::floor(exact) - 0.5) < 1e-9;
        if (tie ? std::abs(got - rounded) > 1 : got != rounded) {
            ADD_FAILURE() << what << " of " << r << "," << g << "," << b << ": " << got << " for " << exact;
            return false;
        }
        return true;
    };
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                const double e = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
                const auto ur = static_cast<std::uint8_t>(r), ug = static_cast<std::uint8_t>(g),
                           ub = static_cast<std::uint8_t>(b);
                if (!check(16 + 219 * e, bt709_y(ur, ug, ub), r, g, b, "Y") ||
                    !check(128 + 224 * (b / 255.0 - e) / 1.8556, bt709_cb(ur, ug, ub), r, g, b, "Cb") ||
                    !check(128 + 224 * (r / 255.0 - e) / 1.5748, bt709_cr(ur, ug, ub), r, g, b, "Cr"))
                    return;
            }
}

// The vector kernels this processor runs.
std::vector<ConverterKernel> vector_kernels() {
    std::vector<ConverterKernel> k;
    for (ConverterKernel v : {ConverterKernel::avx2, ConverterKernel::avx512})
        if (kernel_available(v)) k.push_back(v);
    return k;
}

std::vector<ConverterKernel> kernels() {
    std::vector<ConverterKernel> k{ConverterKernel::scalar};
    for (ConverterKernel v : vector_kernels()) k.push_back(v);
    return k;
}

// Where every output sample comes from: luma from its own pixel, reduced chroma from
// the pixel at the sample's centre (odd column; odd row for 4:2:0), the last column or
// row repeated for an image one pixel narrower or shorter than the converter.
TEST(YuvConverter, SamplesThePixelAtEachSampleCentre) {
    std::mt19937 rng(7);
    for (ConverterKernel kernel : kernels())
        for (auto [image_width, image_height] : {std::pair{38, 6}, {37, 6}, {70, 5}, {69, 5}})
            for (ColorSpace cs : {ColorSpace::Yuv420, ColorSpace::Yuv422, ColorSpace::Yuv444}) {
                SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel) << ", image " << image_width << "x"
                                                  << image_height << ", colour space " << wire_name(cs));
                TestImage image(image_width, image_height);
                image.randomise(rng);
                const int w = image_width + image_width % 2;
                auto converter = YuvConverter::create(w, 6, cs, kernel);
                ASSERT_TRUE(converter);
                auto frame = converter->convert(image.view());
                ASSERT_TRUE(frame) << frame.error();
                auto source = [&](int x, int y) {
                    return bt709(image.at(std::min(x, image_width - 1), std::min(y, image_height - 1)));
                };

                const auto& planes = frame->planes;
                ASSERT_EQ(planes.size(), cs == ColorSpace::Yuv444 ? 3u : 2u);
                ASSERT_EQ(planes[0].row_bytes, w);
                ASSERT_EQ(planes[0].height, 6);
                for (int y = 0; y < 6; ++y)
                    for (int x = 0; x < w; ++x) ASSERT_EQ(planes[0].row(y)[x], source(x, y).y) << x << "," << y;

                if (cs == ColorSpace::Yuv444) {
                    for (int p : {1, 2}) {
                        ASSERT_EQ(planes[p].row_bytes, w);
                        ASSERT_EQ(planes[p].height, 6);
                    }
                    for (int y = 0; y < 6; ++y)
                        for (int x = 0; x < w; ++x) {
                            ASSERT_EQ(planes[1].row(y)[x], source(x, y).cb) << x << "," << y;
                            ASSERT_EQ(planes[2].row(y)[x], source(x, y).cr) << x << "," << y;
                        }
                    continue;
                }
                const int rows = cs == ColorSpace::Yuv420 ? 3 : 6;
                ASSERT_EQ(planes[1].row_bytes, w);
                ASSERT_EQ(planes[1].height, rows);
                for (int j = 0; j < rows; ++j)
                    for (int i = 0; i < w / 2; ++i) {
                        const Yuv expected = source(2 * i + 1, cs == ColorSpace::Yuv420 ? 2 * j + 1 : j);
                        ASSERT_EQ(planes[1].row(j)[2 * i], expected.cb) << i << "," << j;
                        ASSERT_EQ(planes[1].row(j)[2 * i + 1], expected.cr) << i << "," << j;
                    }
            }
}

TEST(YuvConverter, TopRowStaysOnTop) {
    TestImage image(64, 4);
    image.fill({0, 0, 255});
    for (int x = 0; x < 64; ++x) {
        image.set(x, 0, {255, 0, 0});
        image.set(x, 1, {255, 0, 0});
    }
    for (ConverterKernel kernel : kernels()) {
        auto converter = YuvConverter::create(64, 4, ColorSpace::Yuv420, kernel);
        ASSERT_TRUE(converter);
        auto frame = converter->convert(image.view());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->planes[0].row(0)[10], 63);
        EXPECT_EQ(frame->planes[0].row(3)[10], 32);
        EXPECT_EQ(frame->planes[1].row(0)[10], 102);
        EXPECT_EQ(frame->planes[1].row(0)[11], 240);
        EXPECT_EQ(frame->planes[1].row(1)[10], 240);
        EXPECT_EQ(frame->planes[1].row(1)[11], 118);
    }
}

// Every vector kernel gives the scalar kernel's planes for `image`.
void expect_kernels_agree(const TestImage& image, ColorSpace cs) {
    const int w = image.width() + image.width() % 2;
    const int h = image.height() + image.height() % 2;
    auto scalar = YuvConverter::create(w, h, cs, ConverterKernel::scalar);
    ASSERT_TRUE(scalar);
    auto a = scalar->convert(image.view());
    ASSERT_TRUE(a);
    for (ConverterKernel kernel : vector_kernels()) {
        auto vector = YuvConverter::create(w, h, cs, kernel);
        ASSERT_TRUE(vector);
        auto b = vector->convert(image.view());
        ASSERT_TRUE(b);
        ASSERT_EQ(a->planes.size(), b->planes.size());
        for (std::size_t p = 0; p < a->planes.size(); ++p)
            for (int y = 0; y < a->planes[p].height; ++y) {
                const auto ra = a->planes[p].row(y), rb = b->planes[p].row(y);
                ASSERT_TRUE(std::equal(ra.begin(), ra.end(), rb.begin(), rb.end()))
                    << "kernel " << int(kernel) << ", plane " << p << ", row " << y;
            }
    }
}

TEST(YuvConverter, VectorKernelsMatchScalarByteForByte) {
    if (vector_kernels().empty()) GTEST_SKIP() << "no vector kernel runs here";
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{1920, 1080}, {1366, 768}, {1365, 768}, {2, 2}, {17, 3}, {34, 3}, {63, 2}, {97, 5}, {129, 7}};
    std::mt19937 rng(11);
    for (const Size s : sizes)
        for (ColorSpace cs : {ColorSpace::Yuv420, ColorSpace::Yuv422, ColorSpace::Yuv444}) {
            SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " " << wire_name(cs));
            TestImage image(s.width, s.height);
            image.randomise(rng);
            expect_kernels_agree(image, cs);
        }
}

// Every colour once, so the vector arithmetic is checked over all of its inputs.
TEST(YuvConverter, VectorKernelsMatchScalarForEveryColour) {
    if (vector_kernels().empty()) GTEST_SKIP() << "no vector kernel runs here";
    TestImage image(4096, 4096, 0);
    for (int y = 0; y < 4096; ++y)
        for (int x = 0; x < 4096; ++x) {
            const std::uint32_t colour = static_cast<std::uint32_t>(y) * 4096 + x;
            image.set(x, y, {std::uint8_t(colour >> 16), std::uint8_t(colour >> 8), std::uint8_t(colour)},
                      std::uint8_t(x * 7));
        }
    expect_kernels_agree(image, ColorSpace::Yuv444);
}

TEST(YuvConverter, RefusesImagesOfAnotherSize) {
    auto converter = YuvConverter::create(38, 6, ColorSpace::Yuv420);
    ASSERT_TRUE(converter);
    for (auto [w, h] : {std::pair{36, 6}, {39, 6}, {38, 4}, {38, 7}}) {
        TestImage image(w, h);
        EXPECT_FALSE(converter->convert(image.view())) << w << "x" << h;
    }
    TestImage image(38, 6);
    platform::DesktopImage short_view = image.view();
    short_view.pixels = short_view.pixels.first(short_view.pixels.size() - 20);
    EXPECT_FALSE(converter->convert(short_view));
    EXPECT_FALSE(YuvConverter::create(37, 6, ColorSpace::Yuv420));
    EXPECT_FALSE(YuvConverter::create(38, 5, ColorSpace::Yuv420));
    EXPECT_FALSE(YuvConverter::create(0, 6, ColorSpace::Yuv420));
}

TEST(YuvConverter, ConvertingAllocatesNothing) {
    TestImage image(1365, 20);
    for (ColorSpace cs : {ColorSpace::Yuv420, ColorSpace::Yuv422, ColorSpace::Yuv444}) {
        auto converter = YuvConverter::create(1366, 20, cs);
        ASSERT_TRUE(converter);
        test::AllocationProbe probe;
        ASSERT_TRUE(converter->convert(image.view()));
        EXPECT_EQ(probe.largest(), 0u) << wire_name(cs);
    }
}

}  // namespace
}  // namespace tarnwick::capture
