// The GPU converter against the CPU converter on the same images: Wine runs Direct3D 11
// on llvmpipe, so this runs without a GPU.

#include "platform/windows/d3d11_converter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "capture/yuv_converter.h"
#include "d3d11_texture.h"

namespace tarnwick::platform {
namespace {

using test::Rgb;
using test::TestImage;

struct D3d11ConverterTest : ::testing::Test {
    ComPtr<ID3D11Device> device;

    void SetUp() override {
        auto created = create_d3d11_device(nullptr);
        ASSERT_TRUE(created) << created.error();
        device = std::move(*created);
    }

    // Converts `image` on the GPU through `gpu` and on the CPU with the scalar reference,
    // and reports the first byte that differs.
    void expect_same_planes(D3d11Converter& gpu, const TestImage& image) {
        auto cpu = capture::YuvConverter::create(gpu.width(), gpu.height(), gpu.color_space(),
                                                 capture::ConverterKernel::scalar);
        ASSERT_TRUE(cpu) << cpu.error();
        auto expected = cpu->convert(image.view());
        ASSERT_TRUE(expected) << expected.error();
        auto texture = test::upload(device.Get(), image);
        ASSERT_TRUE(texture);
        auto got = gpu.convert(texture.Get());
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->planes.size(), expected->planes.size());
        for (std::size_t p = 0; p < got->planes.size(); ++p) {
            const YuvPlane& g = got->planes[p];
            const YuvPlane& e = expected->planes[p];
            ASSERT_EQ(g.row_bytes, e.row_bytes) << "plane " << p;
            ASSERT_EQ(g.height, e.height) << "plane " << p;
            ASSERT_GE(g.stride, g.row_bytes) << "plane " << p;
            for (int y = 0; y < g.height; ++y) {
                const auto gr = g.row(y);
                const auto er = e.row(y);
                const auto [gi, ei] = std::mismatch(gr.begin(), gr.end(), er.begin());
                ASSERT_TRUE(gi == gr.end()) << "plane " << p << " row " << y << " byte " << (gi - gr.begin())
                                            << ": GPU " << int{*gi} << ", CPU " << int{*ei};
            }
        }
    }
};

constexpr ColorSpace all_color_spaces[] = {ColorSpace::Yuv420, ColorSpace::Yuv422, ColorSpace::Yuv444};

TEST_F(D3d11ConverterTest, ReferenceColoursGiveTheReferenceValues) {
    struct Case {
        Rgb colour;
        std::uint8_t y, cb, cr;
    };
    const Case cases[] = {{{255, 255, 255}, 235, 128, 128}, {{0, 0, 0}, 16, 128, 128}, {{255, 0, 0}, 63, 102, 240}};
    for (ColorSpace cs : all_color_spaces) {
        auto gpu = D3d11Converter::create(device.Get(), 8, 4, cs);
        ASSERT_TRUE(gpu) << gpu.error();
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} rgb {},{},{}", wire_name(cs), c.colour.r, c.colour.g, c.colour.b));
            TestImage image(8, 4);
            image.fill(c.colour);
            auto texture = test::upload(device.Get(), image);
            ASSERT_TRUE(texture);
            auto frame = gpu->convert(texture.Get());
            ASSERT_TRUE(frame) << frame.error();
            const auto& planes = frame->planes;
            EXPECT_EQ(planes[0].row(3)[7], c.y);
            if (cs == ColorSpace::Yuv444) {
                EXPECT_EQ(planes[1].row(3)[7], c.cb);
                EXPECT_EQ(planes[2].row(3)[7], c.cr);
            } else {
                const auto last = planes[1].row(planes[1].height - 1);
                EXPECT_EQ(last[last.size() - 2], c.cb);
                EXPECT_EQ(last[last.size() - 1], c.cr);
            }
        }
    }
}

// Every colour space over images that show where the two would part: colour ramps in
// both directions (a flip or a shifted sample point shows), colours from the whole
// cube, odd sizes (the last column or row repeated) and rows wider than a pitch.
TEST_F(D3d11ConverterTest, MatchesTheCpuConverterByteForByte) {
    std::mt19937 rng(25);
    struct Size {
        int width, height;  // the image's; the converter's are the next even ones
    };
    const Size sizes[] = {{64, 48}, {63, 47}, {2, 2}, {1, 1}, {301, 17}, {1366, 768}};
    for (ColorSpace cs : all_color_spaces) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(fmt::format("{} {}x{}", wire_name(cs), size.width, size.height));
            auto gpu = D3d11Converter::create(device.Get(), size.width + (size.width & 1),
                                              size.height + (size.height & 1), cs);
            ASSERT_TRUE(gpu) << gpu.error();

            TestImage ramps(size.width, size.height);
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x)
                    ramps.set(x, y, {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                                     static_cast<std::uint8_t>((x + y) * 3)});
            TestImage random(size.width, size.height);
            random.randomise(rng);
            TestImage solid(size.width, size.height);
            solid.fill({12, 200, 99});
            // One converter for all three: each conversion replaces the last one's planes.
            for (const TestImage* image : {&ramps, &random, &solid}) expect_same_planes(*gpu, *image);
        }
    }
}

// Every 8-bit value of each channel in turn, so that no input rounds differently
// (the equations' divisions are exact in integers on both sides).
TEST_F(D3d11ConverterTest, EveryChannelValueMatches) {
    TestImage image(256, 4);
    for (int x = 0; x < 256; ++x) {
        const auto v = static_cast<std::uint8_t>(x);
        image.set(x, 0, {v, 0, 0});
        image.set(x, 1, {0, v, 0});
        image.set(x, 2, {0, 0, v});
        image.set(x, 3, {v, static_cast<std::uint8_t>(255 - x), static_cast<std::uint8_t>(x * 37)});
    }
    auto gpu = D3d11Converter::create(device.Get(), 256, 4, ColorSpace::Yuv444);
    ASSERT_TRUE(gpu) << gpu.error();
    expect_same_planes(*gpu, image);
}

TEST_F(D3d11ConverterTest, RefusesWhatItCannotConvert) {
    EXPECT_FALSE(D3d11Converter::create(device.Get(), 63, 48, ColorSpace::Yuv420));
    EXPECT_FALSE(D3d11Converter::create(nullptr, 64, 48, ColorSpace::Yuv420));

    auto gpu = D3d11Converter::create(device.Get(), 64, 48, ColorSpace::Yuv420);
    ASSERT_TRUE(gpu) << gpu.error();
    auto too_small = test::upload(device.Get(), TestImage(62, 48));
    ASSERT_TRUE(too_small);
    auto refused = gpu->convert(too_small.Get());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("does not fit a converter for 64x48"), std::string::npos)
        << refused.error();
}

}  // namespace
}  // namespace tarnwick::platform
