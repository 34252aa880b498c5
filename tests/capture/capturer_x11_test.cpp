// The capturer on a real X server: the whole path from what a client draws to the
// decoded H.264 picture.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "capture/capturer.h"
#include "platform/desktop_environment.h"
#include "convergence.h"
#include "decoding.h"
#include "log_capture.h"
#include "xvfb_display.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
using test::Rgb;
using test::XClient;
using test::XvfbDisplay;

// Splits 0xRRGGBB into bytes, the casts dropping the higher bits: 0xc87828 gives 200, 120, 40. The
// value is in the form that XClient's fill takes, so one constant serves for drawing and for
// checking.
constexpr Rgb rgb(std::uint32_t value) {
    return {std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

const std::string resized = "warning Resolution changed, reconfiguring encoder";

class CapturerX11Test : public ::testing::Test {
protected:
    // A fresh server of that size, a client on it and an invisible pointer, so that only
    // the tests about the pointer see one.
    void start(int width, int height) {
        display_.emplace(XvfbDisplay::Options{.width = width, .height = height, .arguments = {}});
        ASSERT_TRUE(display_->running());
        connect_client();
    }
    // Separate from start() because a connection does not outlast its server, so the test that
    // restarts the server has to connect again.
    void connect_client() {
        client_.emplace(display_->name());
        ASSERT_TRUE(client_->connected());
        // One pixel with an ARGB value of 0, which is fully transparent.
        ASSERT_TRUE(client_->set_root_cursor(1, 1, {0}, 0, 0));
    }

    // The capturer as the capture process makes it: on the display DISPLAY names.
    std::unique_ptr<Capturer> make(EncoderSettings settings = {}) {
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        auto environment = platform::open_desktop_environment();
        EXPECT_TRUE(environment) << environment.error();
        if (!environment) return nullptr;
        // The environment is destroyed when make() returns, while the source lives on inside the
        // capturer.
        auto source = (*environment)->open_desktop_source();
        EXPECT_TRUE(source) << source.error();
        if (!source) return nullptr;
        auto capturer = Capturer::create(std::move(*source), settings);
        EXPECT_TRUE(capturer) << capturer.error();
        return capturer ? std::move(*capturer) : nullptr;
    }

    // Captures until a frame comes out (the server's change notices travel
    // asynchronously), at most for a bound.
    std::optional<FrameContents> next_frame(Capturer& capturer, bool key_frame = false) {
        std::optional<FrameContents> frame;
        test::eventually(3000ms, [&] {
            auto captured = capturer.capture(key_frame);
            EXPECT_TRUE(captured) << captured.error();
            if (captured && *captured) frame = std::move(**captured);
            // An error ends the wait as well, since trying again would just repeat the failed
            // expectation. The caller then gets an empty optional.
            return frame.has_value() || !captured;
        });
        return frame;
    }

    // Decodes `frame`, which must give one picture of `width` x `height`, and calls
    // `check` with it.
    template <typename F>
    void decode(const FrameContents& frame, int width, int height, F check) {
        // Uses the fixture's decoder, which carries its state from call to call. Frames that are
        // not key frames can thus be decoded, provided the frames they build on went through here
        // first. Tests that start several streams use a decoder of their own.
        const int pictures = decoder_.decode(frame.data, [&](const AVFrame& f) {
            ASSERT_EQ(f.width, width);
            ASSERT_EQ(f.height, height);
            check(f);
        });
        // Also catches a decoder that gave no picture, in which case the checks in the callback
        // would not have run at all.
        EXPECT_EQ(pictures, 1);
    }

    // Matches by prefix because the rest of the message is the error's own text.
    std::size_t warnings_starting(std::string_view prefix) const {
        const auto lines = log_.lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }

    // Declared before client_, so on teardown the client disconnects while its server is still
    // there.
    std::optional<XvfbDisplay> display_;
    std::optional<XClient> client_;
    test::H264Decoder decoder_;
    test::LogCapture log_{{"tarnwick::capture"}};
};

TEST_F(CapturerX11Test, DrawnColoursComeOutOfTheDecoderTopRowFirst) {
    constexpr std::uint32_t palette[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x000000, 0x808080,
                                         0xffff00, 0x00ffff, 0xff00ff, 0xc87828, 0x1e3cc8, 0x5ac8a0};
    start(320, 240);
    // 80 x 80 blocks, four across and three down.
    for (int block = 0; block < 12; ++block) client_->fill(block % 4 * 80, block / 4 * 80, 80, 80, palette[block]);

    for (ColorSpace cs : {ColorSpace::Yuv420, ColorSpace::Yuv422, ColorSpace::Yuv444}) {
        SCOPED_TRACE(wire_name(cs));
        auto capturer = make({Codec::H264, cs, Preset::Normal, 8000});
        ASSERT_TRUE(capturer);
        const auto frame = next_frame(*capturer);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->keyframe);
        // A fresh decoder for each layout, as every capturer starts a stream of its own.
        test::H264Decoder decoder;
        const int pictures = decoder.decode(frame->data, [&](const AVFrame& f) {
            ASSERT_EQ(f.width, 320);
            ASSERT_EQ(f.height, 240);
            for (int block = 0; block < 12; ++block) {
                // Near the block's corners as well as its centre.
                for (auto [dx, dy] : {std::pair{40, 40}, {8, 8}, {72, 72}}) {
                    const int x = block % 4 * 80 + dx, y = block / 4 * 80 + dy;
                    const Rgb got = test::rgb_at(f, x, y);
                    EXPECT_TRUE(test::near(got, rgb(palette[block]), 8))
                        << "at " << x << "," << y << ": " << got << " for " << rgb(palette[block]);
                }
            }
        });
        EXPECT_EQ(pictures, 1);
    }
}

TEST_F(CapturerX11Test, StillScreenStopsOnceConvergedUntilADrawnChangeOrAKeyFrame) {
    start(320, 240);
    // Detail the first frames cannot carry at this rate, so quality builds up over a few.
    for (int y = 0; y < 240; y += 8)
        for (int x = 0; x < 320; x += 8)
            client_->fill(x, y, 8, 8, static_cast<std::uint32_t>(x * 0x10203 + y * 0x30201) & 0xffffff);
    auto capturer = make({Codec::H264, ColorSpace::Yuv420, Preset::Normal, 300});
    ASSERT_TRUE(capturer);
    // Drawing reaches the capturer as change notices, so this also uses up those of the blocks
    // just painted.
    const int encoded = test::encode_until_converged(*capturer);
    ASSERT_GE(encoded, 0);

    // Time enough between ticks for a stray change notice to come in.
    for (int tick = 0; tick < 5; ++tick) {
        std::this_thread::sleep_for(20ms);
        auto frame = capturer->capture(false);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_FALSE(*frame) << "tick " << tick;
    }

    auto key = capturer->capture(true);
    ASSERT_TRUE(key && *key);
    EXPECT_TRUE((*key)->keyframe);

    client_->fill(100, 100, 20, 20, 0xffffff);
    // Waits for a frame instead of taking one capture, since the notice of the drawing may not
    // have arrived at the first tick.
    const auto changed = next_frame(*capturer);
    ASSERT_TRUE(changed);
    // The encoder was kept through the pause, so the stream goes on without a new key frame.
    EXPECT_FALSE(changed->keyframe);
}

TEST_F(CapturerX11Test, RandRResizeReconfiguresOnceAndStartsWithAnIdrOfTheNewSize) {
    start(320, 240);
    const auto& name = display_->name();
    // Defines a mode with both sides odd. After the clock come four horizontal and four vertical
    // timings, each group starting with the visible size, 161 and 101. Defining it is not enough:
    // it also has to be added to the output before it can be chosen.
    ASSERT_TRUE(test::run_x_program(
        "xrandr", name, {"--newmode", "161x101", "10", "161", "170", "180", "190", "101", "110", "120", "130"}));
    ASSERT_TRUE(test::run_x_program("xrandr", name, {"--addmode", "screen", "161x101"}));
    auto capturer = make();
    ASSERT_TRUE(capturer);
    const auto first = next_frame(*capturer);
    ASSERT_TRUE(first);
    // Gives the shared decoder the start of the stream before the size changes.
    decode(*first, 320, 240, [](const AVFrame&) {});

    const struct {
        const char* mode;
        int width, height;  // of the desktop
        int encoder_width, encoder_height;
    } steps[] = {{"161x101", 161, 101, 162, 102}, {"320x240", 320, 240, 320, 240}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.mode);
        // Makes the count at the end of the step cover this one resize.
        log_.clear();
        ASSERT_TRUE(test::run_x_program("xrandr", name, {"--output", "screen", "--mode", step.mode}));
        client_->fill(0, 0, step.width, step.height, 0x00ff00);

        // Frames of the old size may still come while the change travels.
        std::optional<FrameContents> frame;
        ASSERT_TRUE(test::eventually(3000ms, [&] {
            frame = next_frame(*capturer);
            // Stops at the first frame after the encoder took the new width, so that frame must be
            // the new stream's opening key frame. A missing frame ends the wait too and is caught
            // by the next assertion.
            return !frame || capturer->encoder().width() == step.encoder_width;
        }));
        ASSERT_TRUE(frame);
        EXPECT_EQ(capturer->encoder().height(), step.encoder_height);
        EXPECT_TRUE(frame->keyframe);
        decode(*frame, step.encoder_width, step.encoder_height, [&](const AVFrame& f) {
            EXPECT_TRUE(test::near(test::rgb_at(f, step.width / 2, step.height / 2), rgb(0x00ff00), 8));
        });

        for (int tick = 0; tick < 3; ++tick) {
            // Black, white, black: every tick changes pixels, so there is always a frame to wait
            // for.
            client_->fill(0, 0, 10, 10, tick % 2 ? 0xffffff : 0x000000);
            const auto next = next_frame(*capturer);
            ASSERT_TRUE(next);
            // A key frame here would mean that the encoder had been built again.
            EXPECT_FALSE(next->keyframe);
            decode(*next, step.encoder_width, step.encoder_height, [](const AVFrame&) {});
        }
        EXPECT_EQ(log_.count(resized), 1u);
    }
}

TEST_F(CapturerX11Test, OddSizedScreenIsEncodedOneLargerWithItsEdgeRepeated) {
    start(1365, 767);
    // Paints blue, then a red strip over columns 1333 to 1364 and a green one over rows 735 to
    // 766. The green strip stops at column 1332, which leaves the bottom right corner red.
    client_->fill(0, 0, 1365, 767, 0x0000ff);
    client_->fill(1333, 0, 32, 767, 0xff0000);  // the right edge
    client_->fill(0, 735, 1333, 32, 0x00ff00);  // the bottom edge
    auto capturer = make();
    ASSERT_TRUE(capturer);
    EXPECT_EQ(capturer->encoder().width(), 1366);
    EXPECT_EQ(capturer->encoder().height(), 768);

    const auto first = next_frame(*capturer);
    ASSERT_TRUE(first);
    decode(*first, 1366, 768, [](const AVFrame& f) {
        // The desktop ends at column 1364 and row 766, so x = 1365 and y = 767 lie in the column
        // and row that the encoder's even size adds. They must show their neighbours: red on the
        // right, green below and red in the corner.
        const struct {
            int x, y;
            std::uint32_t rgb;
        } samples[] = {{600, 300, 0x0000ff}, {1365, 300, 0xff0000}, {600, 767, 0x00ff00}, {1365, 767, 0xff0000}};
        for (const auto& s : samples) {
            const Rgb got = test::rgb_at(f, s.x, s.y);
            EXPECT_TRUE(test::near(got, rgb(s.rgb), 10)) << "at " << s.x << "," << s.y << ": " << got;
        }
    });
    for (int tick = 0; tick < 3; ++tick) {
        client_->fill(0, 0, 16, 16, tick % 2 ? 0xffffff : 0x000000);
        const auto frame = next_frame(*capturer);
        ASSERT_TRUE(frame);
        decode(*frame, 1366, 768, [](const AVFrame&) {});
    }
    // One encoder for all four frames, so the odd size was not taken for a change at later ticks.
    EXPECT_EQ(log_.count("info Creating encoder with width: 1366, height: 768, csp: 4"), 1u);
    EXPECT_EQ(log_.count(resized), 0u);
}

TEST_F(CapturerX11Test, PointerShapePositionAndImage) {
    start(320, 240);
    constexpr std::uint32_t background = 0x0000ff;
    client_->fill(0, 0, 320, 240, background);
    // Full chroma resolution, because a single transparent pixel is checked below and subsampling
    // would mix its colour with the magenta around it.
    auto capturer = make({Codec::H264, ColorSpace::Yuv444, Preset::Normal, 8000});
    ASSERT_TRUE(capturer);
    // Fetching it empties the pending slot, so the next shape to turn up is the one set below.
    ASSERT_TRUE(capturer->get_cursor_shape());  // the invisible one of the start

    // 16 x 16 opaque magenta, premultiplied, but for two pixels in the top row.
    constexpr int size = 16;
    std::vector<std::uint32_t> argb(size * size, 0xffff00ff);
    // Premultiplied, so the red byte is already scaled by the alpha of 128. Undone, 128 * 255 /
    // 128 gives 255, which is why the PNG is expected to hold 255, 0, 0, 128.
    argb[0] = 0x80800000;  // half red
    argb[1] = 0;           // transparent
    ASSERT_TRUE(client_->set_root_cursor(size, size, argb, 3, 2));

    std::optional<CursorShapeContents> shape;
    ASSERT_TRUE(test::eventually(3000ms, [&] {
        // Shapes arrive with the frames that capture() reads, so polling get_cursor_shape() alone
        // would not find the new one.
        EXPECT_TRUE(capturer->capture(false));
        shape = capturer->get_cursor_shape();
        return shape.has_value();
    }));
    EXPECT_EQ(shape->hotspot_x, 3);
    EXPECT_EQ(shape->hotspot_y, 2);
    EXPECT_FALSE(shape->xor_shape);
    const auto png = test::decode_png(shape->shape);
    ASSERT_EQ(png.width, 16u);
    ASSERT_EQ(png.height, 16u);
    const struct {
        std::uint32_t x, y;
        test::Pixel rgba;
    } pixels[] = {{0, 0, {255, 0, 0, 128}}, {1, 0, {0, 0, 0, 0}}, {2, 0, {255, 0, 255, 255}}, {15, 15, {255, 0, 255, 255}}};
    for (const auto& p : pixels) EXPECT_EQ(png.at(p.x, p.y), p.rgba) << p.x << "," << p.y;
    for (int tick = 0; tick < 3; ++tick) {
        ASSERT_TRUE(capturer->capture(false));
        EXPECT_FALSE(capturer->get_cursor_shape()) << "a shape is sent once";
    }

    for (auto [x, y] : {std::pair{100, 80}, std::pair{250, 200}}) {
        SCOPED_TRACE(::testing::Message() << "pointer at " << x << "," << y);
        client_->warp_pointer(x, y);
        const auto position = capturer->get_cursor_position();
        ASSERT_TRUE(position) << position.error();
        EXPECT_EQ(*position, (CursorPositionContents{x, y, true}));

        // A key frame, so that the new decoder below can decode it without the frames before it.
        const auto frame = capturer->capture(true);
        ASSERT_TRUE(frame && *frame);
        test::H264Decoder decoder;
        EXPECT_EQ(decoder.decode((*frame)->data,
                                 [&](const AVFrame& f) {
                                     // The hotspot 3,2 sits on the pointer's position, so the
                                     // image starts up and to the left of it: at 100,80 its corner
                                     // is 97,78.
                                     const int left = x - 3, top = y - 2;
                                     EXPECT_TRUE(test::near(test::rgb_at(f, left + 8, top + 8), rgb(0xff00ff), 8));
                                     // The second pixel of the top row is transparent, so the
                                     // desktop shows through. The two samples after it lie outside
                                     // the image, to its left and below its 16 rows.
                                     EXPECT_TRUE(test::near(test::rgb_at(f, left + 1, top), rgb(background), 8));
                                     EXPECT_TRUE(test::near(test::rgb_at(f, left - 10, top + 8), rgb(background), 8));
                                     EXPECT_TRUE(test::near(test::rgb_at(f, left + 8, top + 30), rgb(background), 8));
                                 }),
                  1);
    }
}

TEST_F(CapturerX11Test, ServerLossWarnsEveryTickUntilAServerIsBackOnTheDisplay) {
    start(320, 240);
    auto capturer = make();
    ASSERT_TRUE(capturer);
    const auto first = next_frame(*capturer);
    ASSERT_TRUE(first);
    decode(*first, 320, 240, [](const AVFrame&) {});

    // The client leaves first, as its connection would be dead once the server stops.
    client_.reset();
    display_->stop();
    for (int tick = 0; tick < 3; ++tick) {
        auto frame = capturer->capture(false);
        ASSERT_TRUE(frame) << "a lost display is not fatal";
        EXPECT_FALSE(*frame);
    }
    // One warning for each of the three ticks: the loss is neither reported just once nor treated
    // as final.
    EXPECT_EQ(warnings_starting("warning Failed to acquire next frame "), 3u);
    EXPECT_FALSE(capturer->get_cursor_position());

    // The new server has another size, so frames resume from a new encoder.
    ASSERT_TRUE(display_->restart({.width = 240, .height = 160, .arguments = {}}));
    // The old client went with the old server. The capturer, in contrast, is not made anew; it has
    // to find the new server by itself.
    connect_client();
    client_->fill(0, 0, 240, 160, 0x336699);
    const auto resumed = next_frame(*capturer);
    ASSERT_TRUE(resumed);
    // The size went from 320 x 240 to 240 x 160, so the first frame comes from a new encoder and
    // the shared decoder can carry on from it.
    EXPECT_TRUE(resumed->keyframe);
    decode(*resumed, 240, 160, [](const AVFrame& f) {
        EXPECT_TRUE(test::near(test::rgb_at(f, 120, 80), rgb(0x336699), 8));
    });
    EXPECT_EQ(log_.count(resized), 1u);
    // The pointer can be read again through the same capturer, so not only the images recovered.
    EXPECT_TRUE(capturer->get_cursor_position());
}

}  // namespace
}  // namespace tarnwick::capture
