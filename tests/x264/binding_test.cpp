/*
 * Drives the x264 wrapper against the real library, from parameters to encoder to pictures, and
 * compares the results with exact values. Failures are matched by message text, so rewording an
 * error breaks a test. One encoder then takes two flat grey frames in turn, and its output is
 * checked for timestamp, key frame flag and start code. Log formatting is tested separately,
 * without an encoder.
 */
#include "x264/binding.h"

#include <array>
#include <cstdarg>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::x264 {
namespace {

TEST(X264Binding, LibraryFailuresHaveFixedTexts) {
    EXPECT_EQ(Params::default_preset("no-such-preset", "zerolatency").error().message(), "Invalid Argument");
    EXPECT_EQ(Params::default_preset("veryfast", "no-such-tune").error().message(), "Invalid Argument");

    auto params = Params::default_preset("veryfast", "zerolatency");
    ASSERT_TRUE(params);
    EXPECT_EQ(params->parse("no-such-option", "1").error().message(), "Invalid Argument");
    // The option exists but its value is not a number, so the text differs from the unknown name
    // above.
    EXPECT_EQ(params->parse("bitrate", "lots").error().message(), "Unexpected");
    EXPECT_EQ(params->apply_profile("no-such-profile").error().message(), "Invalid Argument");
    EXPECT_TRUE(params->parse("repeat_headers", "1"));  // underscores name the same option
    EXPECT_EQ(params->raw().b_repeat_headers, 1);

    params->raw().i_width = 0;  // no picture size: the library refuses to open
    params->raw().i_height = 0;
    params->raw().i_log_level = X264_LOG_NONE;
    EXPECT_EQ(Encoder::open(*params).error().message(), "Out of Memory");

    // Zero and five planes fall either side of what an x264 image can hold, which is one to four.
    const std::array<PlaneSlice, 5> too_many{};
    EXPECT_EQ(Picture::from_planes(X264_CSP_I420, {}).error().message(), "Allocation Failure");
    EXPECT_EQ(Picture::from_planes(X264_CSP_I420, too_many).error().message(), "Allocation Failure");
}

TEST(X264Binding, EncodesWithTheCallersTimestamp) {
    auto params = Params::default_preset("ultrafast", "zerolatency");
    ASSERT_TRUE(params);
    params->raw().i_width = 32;
    params->raw().i_height = 32;
    params->raw().i_csp = X264_CSP_I420;
    params->raw().i_log_level = X264_LOG_NONE;
    // Annex B output puts start codes before the NAL units in place of length prefixes; the byte
    // check in the loop depends on it.
    ASSERT_TRUE(params->parse("annexb", "1"));
    auto encoder = Encoder::open(*params);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->width(), 32);
    EXPECT_EQ(encoder->height(), 32);

    // I420 halves chroma in both directions, so 32x32 luma needs 16x16 chroma. U and V can share
    // one buffer because both are flat 128.
    std::vector<std::uint8_t> luma(32 * 32, 100), chroma(16 * 16, 128);
    const std::array<PlaneSlice, 3> planes{{{luma.data(), 32}, {chroma.data(), 16}, {chroma.data(), 16}}};
    // Starting at 7 and skipping 8 means a plain frame counter could not pass for the caller's
    // timestamp.
    for (std::int64_t pts : {7, 9}) {
        auto picture = Picture::from_planes(X264_CSP_I420, planes);
        ASSERT_TRUE(picture);
        picture->raw().i_pts = pts;
        auto frame = encoder->encode(*picture);
        ASSERT_TRUE(frame);
        // The zerolatency tune turns off lookahead and B-frames, so a frame is expected back from
        // the same call that supplied the picture.
        ASSERT_TRUE(frame->has_value());
        EXPECT_EQ((*frame)->pts, pts);
        EXPECT_EQ((*frame)->key_frame, pts == 7);
        EXPECT_GT((*frame)->qp_plus_one, 0);
        const std::vector<std::uint8_t> start_code{0, 0, 0, 1};
        // Must stop the test here when data is short, since std::equal below reads four bytes from
        // it without a bounds check.
        ASSERT_GT((*frame)->data.size(), 4u);
        EXPECT_TRUE(std::equal(start_code.begin(), start_code.end(), (*frame)->data.begin()));
    }
}

// Turns variadic arguments into the va_list that format_log_line takes.
std::string log_line(int level, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string line = format_log_line(level, format, args);
    va_end(args);
    return line;
}

TEST(X264Binding, LogLines) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // Trailing line breaks go, inner ones stay, and a byte that is invalid UTF-8 becomes U+FFFD
    // (EF BF BD). An empty message still yields the prefix with its space.
    const Case cases[] = {
        {log_line(0, "frame %d failed\n", 12), "[x264:0] frame 12 failed"},
        {log_line(1, "%s", "two breaks\r\n\r\n"), "[x264:1] two breaks"},
        {log_line(2, "%s", "kept\ninside\n"), "[x264:2] kept\ninside"},
        {log_line(2, "bad \xff byte"), "[x264:2] bad \xef\xbf\xbd byte"},
        {log_line(1, "%s", ""), "[x264:1] "},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);

    // Cut at the 4096-byte buffer, terminator included.
    const std::string long_text(5000, 'x');
    // The prefix does not count towards the limit: 5000 characters shrink to 4095, plus 9 for the
    // prefix.
    EXPECT_EQ(log_line(2, "%s", long_text.c_str()), "[x264:2] " + std::string(4095, 'x'));
}

}  // namespace
}  // namespace tarnwick::x264
