#pragma once

// Reading back what the capture code produced: H.264 pictures through libavcodec and
// pointer shape PNGs through libspng.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "desktop_images.h"

namespace tarnwick::test {

using Pixel = std::array<std::uint8_t, 4>;  // R, G, B, A

struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    std::vector<Pixel> pixels;
    Pixel at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

// Decodes a PNG that must be 8-bit RGBA.
inline RgbaImage decode_png(const std::vector<std::uint8_t>& png) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    RgbaImage image;
    spng_ihdr ihdr{};
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) || spng_get_ihdr(ctx.get(), &ihdr)) {
        ADD_FAILURE() << "not a PNG";
        return image;
    }
    EXPECT_EQ(ihdr.bit_depth, 8);
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    image.width = ihdr.width;
    image.height = ihdr.height;
    image.pixels.resize(std::size_t{ihdr.width} * ihdr.height);
    EXPECT_EQ(spng_decode_image(ctx.get(), image.pixels.data(), image.pixels.size() * 4, SPNG_FMT_RGBA8, 0), 0);
    return image;
}

// BT.709 limited range back to 8-bit RGB.
inline Rgb to_rgb(int y, int cb, int cr) {
    const double l = (y - 16) / 219.0, pb = (cb - 128) / 224.0, pr = (cr - 128) / 224.0;
    const double r = l + 1.5748 * pr, b = l + 1.8556 * pb, g = (l - 0.2126 * r - 0.0722 * b) / 0.7152;
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255), 0l, 255l)); };
    return {byte(r), byte(g), byte(b)};
}

// The colour of a decoded planar picture at (x, y), from the chroma sample covering it.
inline Rgb rgb_at(const AVFrame& f, int x, int y) {
    int sx = 0, sy = 0;
    av_pix_fmt_get_chroma_sub_sample(static_cast<AVPixelFormat>(f.format), &sx, &sy);
    return to_rgb(f.data[0][y * f.linesize[0] + x], f.data[1][(y >> sy) * f.linesize[1] + (x >> sx)],
                  f.data[2][(y >> sy) * f.linesize[2] + (x >> sx)]);
}

// True when every channel is within `tolerance`.
inline bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::ostream& operator<<(std::ostream& os, Rgb c) {
    return os << int(c.r) << "," << int(c.g) << "," << int(c.b);
}

// An H.264 decoder fed one encoded frame at a time. Low delay: a stream without
// B-frames gives each picture back from its own packet.
class H264Decoder {
public:
    H264Decoder() {
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        EXPECT_EQ(avcodec_open2(ctx_, codec_, nullptr), 0);
    }
    ~H264Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Decodes `data`; calls `check` for each picture it yields and returns their count.
    template <typename F>
    int decode(const std::vector<std::uint8_t>& data, F check) {
        std::vector<std::uint8_t> padded(data);
        padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = padded.data();
        packet_->size = static_cast<int>(data.size());
        EXPECT_EQ(avcodec_send_packet(ctx_, packet_), 0);
        int pictures = 0;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            ++pictures;
            check(*frame_);
        }
        return pictures;
    }

private:
    const AVCodec* codec_ = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx_ = avcodec_alloc_context3(codec_);
    AVPacket* packet_ = av_packet_alloc();
    AVFrame* frame_ = av_frame_alloc();
};

}  // namespace tarnwick::test
