/*
 * Checks how encoder settings become x264 parameters, and that the encoded stream has the expected
 * structure and decodes to the colours drawn. Where frames are encoded, a TestImage supplies BGRX
 * pixels, a YuvConverter of the same size and colour space converts them, and the encoder turns
 * the result into Annex B bytes. Those bytes are then scanned for NAL units or handed to
 * libavcodec. QuantiserHistory is tested by itself on lists of quantiser values.
 */
#include "capture/h264_encoder.h"

#include <cstring>

#include <gtest/gtest.h>

#include "decoding.h"
#include "desktop_images.h"
#include "log_capture.h"

namespace tarnwick::capture {
namespace {

using test::Rgb;
using test::TestImage;

// NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& data) {
    std::vector<int> types;
    // The three-byte start code is also the tail of the four-byte one, so a unit is counted once
    // in either form. H.264 escapes this sequence inside a unit, so payload can't match. Adding to
    // i, instead of subtracting from the unsigned size, keeps the bound right for data shorter
    // than three bytes.
    for (std::size_t i = 0; i + 3 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) types.push_back(data[i + 3] & 0x1f);
    return types;
}

// profile_idc of the first sequence parameter set.
int sps_profile(const std::vector<std::uint8_t>& data) {
    for (std::size_t i = 0; i + 4 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 7) return data[i + 4];
    // No case expects -1, so a stream without a parameter set fails the comparison.
    return -1;
}

TEST(EncoderParams, FollowTheSettings) {
    struct Case {
        EncoderSettings settings;
        const char* preset;
        int csp;
        int profile_idc;
    };
    // The profile follows from the chroma format: Main (77) carries only 4:2:0, so 4:2:2 needs
    // High 4:2:2 (122) and 4:4:4 needs High 4:4:4 Predictive (244).
    const Case cases[] = {
        {{Codec::H264, ColorSpace::Yuv444, Preset::HighQuality, 8000}, "fast", 12, 244},
        {{Codec::H264, ColorSpace::Yuv420, Preset::Fast, 2500}, "superfast", 4, 77},
        {{Codec::H264, ColorSpace::Yuv422, Preset::Normal, 1200}, "veryfast", 8, 122},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.to_log_string());
        auto params = encoder_params(64, 48, c.settings);
        ASSERT_TRUE(params) << params.error();
        const x264_param_t& p = params->raw();

        // The presets differ in sub-pixel refinement and reference frames.
        x264_param_t preset{};
        // The expected values are asked of the linked x264 rather than written here, so they hold
        // even if the library retunes its presets.
        ASSERT_EQ(x264_param_default_preset(&preset, c.preset, "zerolatency"), 0);
        EXPECT_EQ(p.analyse.i_subpel_refine, preset.analyse.i_subpel_refine);
        EXPECT_EQ(p.i_frame_reference, preset.i_frame_reference);
        EXPECT_EQ(p.i_sync_lookahead, 0);  // zerolatency
        EXPECT_EQ(p.b_sliced_threads, 1);  // zerolatency

        EXPECT_EQ(p.i_width, 64);
        EXPECT_EQ(p.i_height, 48);
        EXPECT_EQ(p.i_csp, c.csp);
        // One figure serves as average rate, peak rate and buffer size, so the buffer holds one
        // second of video at the peak rate: 2500 kbit at 2500 kbit/s.
        const int rate = static_cast<int>(c.settings.max_bitrate);
        EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
        EXPECT_EQ(p.rc.i_bitrate, rate);
        EXPECT_EQ(p.rc.i_vbv_buffer_size, rate);
        EXPECT_EQ(p.rc.i_vbv_max_bitrate, rate);
        EXPECT_EQ(p.i_fps_num, 30u);
        EXPECT_EQ(p.i_fps_den, 1u);
        EXPECT_EQ(p.b_repeat_headers, 1);
        EXPECT_EQ(p.b_annexb, 1);
        EXPECT_EQ(p.i_bframe, 0);
        EXPECT_EQ(p.i_bframe_adaptive, 0);
        EXPECT_EQ(p.rc.i_lookahead, 0);
        EXPECT_EQ(p.b_intra_refresh, 1);
        EXPECT_EQ(p.rc.b_mb_tree, 0);
        EXPECT_EQ(p.b_deblocking_filter, 1);
        EXPECT_EQ(p.i_deblocking_filter_alphac0, -3);
        EXPECT_EQ(p.i_deblocking_filter_beta, -3);
        EXPECT_EQ(p.vui.i_colmatrix, 1);  // BT.709
        EXPECT_EQ(p.i_log_level, X264_LOG_INFO);
        EXPECT_EQ(p.pf_log, &x264::log_to_program);

        auto encoder = create_encoder(64, 48, c.settings);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_EQ(encoder->colour_format(), c.csp);
        auto converter = YuvConverter::create(64, 48, c.settings.color_space);
        TestImage image(64, 48);
        auto yuv = converter->convert(image.view());
        ASSERT_TRUE(yuv);
        // No key frame is requested, yet the first frame is one and carries the parameter set that
        // sps_profile reads. This checks the profile in the stream itself, not just in the
        // parameters.
        auto frame = encoder->encode(*yuv, 1, false);
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ(sps_profile((*frame)->data), c.profile_idc);
    }
}

TEST(CreateEncoder, LogsItsSizeAndFormat) {
    // Must exist before create_encoder runs, since the lines checked are written during that call.
    // The program's own line has to come before anything from the library.
    test::LogCapture log({"tarnwick::capture", "tarnwick::x264"});
    ASSERT_TRUE(create_encoder(1366, 768, {Codec::H264, ColorSpace::Yuv444, Preset::Fast, 3000}));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "info Creating encoder with width: 1366, height: 768, csp: 12");
    // The library's own information reaches the log through the callback.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("info [x264:2] "); }));
}

TEST(H264Encoder, KeyFrameRequestGivesIdrWithParameterSetsInFront) {
    const EncoderSettings settings{Codec::H264, ColorSpace::Yuv420, Preset::Normal, 2500};
    auto encoder = create_encoder(64, 48, settings);
    auto converter = YuvConverter::create(64, 48, settings.color_space);
    ASSERT_TRUE(encoder && converter);
    TestImage image(64, 48);
    std::mt19937 rng(3);
    for (std::uint64_t n = 1; n <= 4; ++n) {
        // Fresh noise has nothing in common with the previous picture, so frames 2 and 4 also show
        // that a complete change of content doesn't bring an IDR by itself.
        image.randomise(rng);
        auto yuv = converter->convert(image.view());
        ASSERT_TRUE(yuv);
        const bool key = n == 3;
        // Timestamps run 2, 4, 6, 8, so a pts counted per frame instead of taken from the argument
        // would be noticed.
        auto frame = encoder->encode(*yuv, n * 2, key);
        ASSERT_TRUE(frame && *frame);
        const x264::EncodedFrame& f = **frame;
        EXPECT_EQ(f.pts, static_cast<std::int64_t>(n * 2));
        const auto types = nal_types(f.data);
        const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        if (n == 1 || key) {
            EXPECT_TRUE(f.key_frame) << n;
            ASSERT_TRUE(idr) << n;
            const auto sps = std::find(types.begin(), types.end(), 7);
            const auto pps = std::find(types.begin(), types.end(), 8);
            const auto slice = std::find(types.begin(), types.end(), 5);
            // A missing SPS or PPS gives end(), which isn't less than what follows, so this fails
            // for absence as well as for wrong order. The slice is known to exist from the
            // assertion on idr.
            EXPECT_TRUE(sps < pps && pps < slice) << n;
        } else {
            EXPECT_FALSE(f.key_frame) << n;
            EXPECT_FALSE(idr) << n;
            EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << n;
        }
    }
}

TEST(QuantiserHistory, Convergence) {
    struct Case {
        std::vector<int> values;
        std::vector<bool> converged;
    };
    // There are two ways to converge: a low enough value does it at once (9 does, 12 doesn't), or
    // five equal values in a row do, if they aren't too high (29 passes, 30 never does). The state
    // isn't kept: 12 after 9 ends it, as does 25 after five 20s.
    const Case cases[] = {
        {{9}, {true}},
        {{29, 29, 29, 29, 29}, {false, false, false, false, true}},
        {{30, 30, 30, 30, 30, 30}, {false, false, false, false, false, false}},
        {{28, 29, 29, 29, 29, 29}, {false, false, false, false, false, true}},
        // Settled, then a change: not converged until five equal values again.
        {{20, 20, 20, 20, 20, 25, 20}, {false, false, false, false, true, false, false}},
        {{40, 9, 12}, {false, true, false}},
    };
    for (const Case& c : cases) {
        QuantiserHistory history;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(history.record(c.values[i]), c.converged[i]) << "value " << i << " of case " << c.values[0];
            EXPECT_EQ(history.converged(), c.converged[i]);
        }
    }
}

TEST(H264Encoder, DecodesToTheDrawnColours) {
    const Rgb palette[] = {{255, 0, 0},   {0, 255, 0},    {0, 0, 255},     {255, 255, 255}, {0, 0, 0},    {128, 128, 128},
                           {255, 255, 0}, {0, 255, 255},  {255, 0, 255},   {200, 120, 40},  {30, 60, 200}, {90, 200, 160}};
    // 32×32 blocks of one colour each, four across and three down.
    TestImage image(128, 96);
    // Pixel (40, 70) lies in row 2, column 1, giving index 2 * 4 + 1 = 9, the colour 200, 120, 40.
    // Block edges fall on even coordinates, so no subsampled chroma sample mixes two colours.
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) image.set(x, y, palette[(y / 32) * 4 + x / 32]);

    struct Case {
        ColorSpace cs;
        AVPixelFormat format;
    };
    for (const Case c : {Case{ColorSpace::Yuv420, AV_PIX_FMT_YUV420P}, Case{ColorSpace::Yuv422, AV_PIX_FMT_YUV422P},
                         Case{ColorSpace::Yuv444, AV_PIX_FMT_YUV444P}}) {
        SCOPED_TRACE(wire_name(c.cs));
        const EncoderSettings settings{Codec::H264, c.cs, Preset::Normal, 8000};
        auto encoder = create_encoder(128, 96, settings);
        auto converter = YuvConverter::create(128, 96, c.cs);
        ASSERT_TRUE(encoder && converter);
        auto yuv = converter->convert(image.view());
        ASSERT_TRUE(yuv);
        auto encoded = encoder->encode(*yuv, 1, true);
        ASSERT_TRUE(encoded && *encoded);

        test::H264Decoder decoder;
        // An ASSERT in the lambda leaves only the lambda, and with no picture it wouldn't run at
        // all, so the count is checked afterwards. One picture from one packet also shows that the
        // frame comes out without a flush.
        const int pictures = decoder.decode((*encoded)->data, [&](const AVFrame& f) {
            ASSERT_EQ(f.format, c.format);
            ASSERT_EQ(f.width, 128);
            ASSERT_EQ(f.height, 96);
            EXPECT_EQ(f.colorspace, AVCOL_SPC_BT709);
            for (int block = 0; block < 12; ++block) {
                // Samples the middle of each block, away from edges where filtering blends
                // neighbours: block 6 is read at (80, 48).
                const int x = (block % 4) * 32 + 16, y = (block / 4) * 32 + 16;
                const Rgb got = test::rgb_at(f, x, y);
                const Rgb want = palette[block];
                // The tolerance allows for lossy coding and for rounding to limited-range YUV and
                // back.
                EXPECT_NEAR(got.r, want.r, 6) << "block " << block;
                EXPECT_NEAR(got.g, want.g, 6) << "block " << block;
                EXPECT_NEAR(got.b, want.b, 6) << "block " << block;
            }
        });
        EXPECT_EQ(pictures, 1);
    }
}

}  // namespace
}  // namespace tarnwick::capture
