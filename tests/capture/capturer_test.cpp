/*
 * Feeds a Capturer from desktop sources under the tests' control and checks the frames, log lines
 * and errors that come out. The fixture and its FakeDesktopSource share one Desktop, so what a
 * test writes there shows at the capturer's next read; a shape or failure is used up by that read,
 * the rest stays. Capturer::create already reads the desktop once to learn its size, so starting
 * values go in before make() and later ones after it. A capture ends in one of three ways: an
 * error, success without a frame, or a frame, hence the double checks on the result.
 */
#include "capture/capturer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/cursor_shape.h"
#include "convergence.h"
#include "decoding.h"
#include "desktop_images.h"
#include "log_capture.h"

namespace tarnwick::capture {
namespace {

using test::TestImage;

// What the fake desktop shows; the test keeps a handle while the capturer owns the source.
struct Desktop {
    TestImage image{64, 48};
    // Stays as set, so by default each read reports a change and each capture has something to
    // encode.
    bool updated = true;
    std::optional<platform::PointerShape> shape;
    std::optional<std::string> failure;  // the next next_frame fails with it
    Result<platform::PointerPosition> position = platform::PointerPosition{};
    int reads = 0;
};

class FakeDesktopSource final : public platform::DesktopSource {
public:
    explicit FakeDesktopSource(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

    Result<platform::DesktopFrame> next_frame() override {
        ++desktop_->reads;
        if (desktop_->failure) {
            // Cleared as it is taken, so one failure spoils one read and the next succeeds without
            // the test resetting anything.
            auto failure = std::exchange(desktop_->failure, std::nullopt);
            return fail(*failure);
        }
        platform::DesktopFrame frame{desktop_->image.view(), desktop_->updated, std::exchange(desktop_->shape, {})};
        return frame;
    }
    Result<platform::PointerPosition> pointer_position() override { return desktop_->position; }

private:
    std::shared_ptr<Desktop> desktop_;
};

// A pointer of a single pixel, four bytes to the row, opaque and with its hotspot at 0,0. Only the
// blue byte varies, which is enough to tell one shape from another after conversion.
platform::PointerShape colour_shape(std::uint8_t blue) {
    return {platform::PointerShape::Type::color, 1, 1, 4, 0, 0, {blue, 0, 0, 255}};
}

struct CapturerTest : ::testing::Test {
    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
    test::LogCapture log{{"tarnwick::capture"}};

    // A failed creation is reported here and gives null, so callers assert on the pointer before
    // they use it.
    std::unique_ptr<Capturer> make(EncoderSettings settings = {}) {
        auto capturer = Capturer::create(std::make_unique<FakeDesktopSource>(desktop), settings);
        EXPECT_TRUE(capturer) << capturer.error();
        return capturer ? std::move(*capturer) : nullptr;
    }
};

TEST_F(CapturerTest, OddSizeIsEncodedOneLargerWithoutReconfiguring) {
    struct Case {
        int width, height;
        ColorSpace color_space;
        int encoder_width, encoder_height;
    };
    // Odd sides grow by one and even ones stay: 1365 x 64 becomes 1366 x 64, and 63 x 47 becomes
    // 64 x 48. The rule is the same for all three layouts, Yuv444 included.
    const Case cases[] = {
        {1365, 64, ColorSpace::Yuv420, 1366, 64},
        {64, 47, ColorSpace::Yuv420, 64, 48},
        {63, 47, ColorSpace::Yuv422, 64, 48},
        {63, 47, ColorSpace::Yuv444, 64, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << wire_name(c.color_space));
        // The log lives as long as the fixture, so without this the counts below would include the
        // earlier cases.
        log.clear();
        desktop->image = TestImage(c.width, c.height);
        auto capturer = make({Codec::H264, c.color_space, Preset::Fast, 2500});
        ASSERT_TRUE(capturer);
        EXPECT_EQ(capturer->encoder().width(), c.encoder_width);
        EXPECT_EQ(capturer->encoder().height(), c.encoder_height);
        // Several captures, because a capturer that compared the desktop's odd size with the
        // encoder's even one would see a change at every tick.
        for (int i = 0; i < 3; ++i) {
            auto frame = capturer->capture(false);
            ASSERT_TRUE(frame) << frame.error();
            EXPECT_TRUE(*frame);
        }
        EXPECT_EQ(log.count(fmt::format("info Creating encoder with width: {}, height: {}, csp: {}", c.encoder_width,
                                        c.encoder_height, input_colour_format(c.color_space))),
                  1u);
        EXPECT_EQ(log.count("warning Resolution changed, reconfiguring encoder"), 0u);
    }
}

TEST_F(CapturerTest, SizeChangeBuildsANewEncoderOnce) {
    auto capturer = make({Codec::H264, ColorSpace::Yuv444, Preset::Fast, 2500});
    ASSERT_TRUE(capturer);
    // Two frames are taken at the old size, so the stream's opening key frame is past and a key
    // frame after the change must come from the new encoder.
    ASSERT_TRUE(capturer->capture(false));
    ASSERT_TRUE(capturer->capture(false));

    desktop->image = TestImage(95, 32);
    for (int i = 0; i < 3; ++i) {
        auto frame = capturer->capture(false);
        ASSERT_TRUE(frame) << frame.error();
        ASSERT_TRUE(*frame);
        // A new encoder has to open with a key frame. The two frames after it are not key frames,
        // which shows that the encoder was kept.
        EXPECT_EQ((*frame)->keyframe, i == 0) << "capture " << i << " after the change";
    }
    EXPECT_EQ(capturer->encoder().width(), 96);
    EXPECT_EQ(capturer->encoder().height(), 32);
    EXPECT_EQ(log.count("warning Resolution changed, reconfiguring encoder"), 1u);
    EXPECT_EQ(log.count("info Creating encoder with width: 96, height: 32, csp: 12"), 1u);
}

TEST_F(CapturerTest, StillScreenStopsOnceConvergedUntilChangeOrKeyFrame) {
    // Detail the first frames cannot carry at this rate, so quality builds up over a few.
    desktop->image = TestImage(320, 240);
    // The products wrap at 256 into noise, and the blue channel is a chequerboard of 8 x 8 blocks:
    // 0 at x = 0, 255 at x = 8 in the top row.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            desktop->image.set(x, y, {std::uint8_t(x * y), std::uint8_t(x ^ y), std::uint8_t((x / 8 + y / 8) % 2 * 255)});
    auto capturer = make({Codec::H264, ColorSpace::Yuv420, Preset::Normal, 300});
    ASSERT_TRUE(capturer);
    // From here on the source reports no change, so any frame that still comes out is refinement
    // of the same picture.
    desktop->updated = false;
    const int encoded = test::encode_until_converged(*capturer);
    // A negative count means that the screen did not converge.
    ASSERT_GE(encoded, 0);
    EXPECT_GT(encoded, 1) << "the unchanged screen was refined over several frames";

    for (int i = 0; i < 3; ++i) {
        auto frame = capturer->capture(false);
        ASSERT_TRUE(frame);
        EXPECT_FALSE(*frame);
    }
    auto key = capturer->capture(true);
    ASSERT_TRUE(key && *key);
    EXPECT_TRUE((*key)->keyframe);

    // The pixels stay the same; the source's report of a change is enough to get a frame.
    desktop->updated = true;
    auto changed = capturer->capture(false);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
}

TEST_F(CapturerTest, UnreadableDesktopSkipsTheTickAndCountsIt) {
    auto capturer = make();
    ASSERT_TRUE(capturer);
    // Set after make(), since creating the capturer reads the desktop too and would fail on it.
    desktop->failure = "display gone";
    auto missed = capturer->capture(false);
    ASSERT_TRUE(missed) << "a desktop that cannot be read is not fatal";
    EXPECT_FALSE(*missed);
    EXPECT_EQ(log.count("warning Failed to acquire next frame display gone"), 1u);
    // The number moves on although nothing was encoded: 1 after the missed tick, 2 after the good
    // one.
    EXPECT_EQ(capturer->frame_number(), 1u);

    auto next = capturer->capture(false);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(capturer->frame_number(), 2u);
}

TEST_F(CapturerTest, LogsFramesAndBytesWhenDestroyed) {
    auto capturer = make();
    ASSERT_TRUE(capturer);
    std::size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
        auto frame = capturer->capture(i == 2);
        ASSERT_TRUE(frame && *frame);
        bytes += (*frame)->data.size();
    }
    // A fourth tick that yields no data. The summary below therefore says 4 frames, while the byte
    // total is the sum of the three that came out.
    desktop->failure = "gone";
    ASSERT_TRUE(capturer->capture(false));
    EXPECT_EQ(capturer->encoded_bytes(), bytes);
    // The summary is written on destruction, so the capturer has to go before the log is checked.
    capturer.reset();
    EXPECT_EQ(log.count("info Encoded 4 frames, total size: " + std::to_string(bytes)), 1u);
}

// A source whose images, after the first, have fewer pixels than their size claims.
class ShortImageSource final : public platform::DesktopSource {
public:
    Result<platform::DesktopFrame> next_frame() override {
        platform::DesktopImage view = image_.view();
        // The first read goes to Capturer::create and is whole, so the encoder opens. Later images
        // claim 64 x 48, which is 3072 pixels, but hold 100 elements, so the conversion must
        // refuse them.
        if (reads_++ > 0) view.pixels = view.pixels.first(100);
        return platform::DesktopFrame{view, true, {}};
    }
    Result<platform::PointerPosition> pointer_position() override { return platform::PointerPosition{}; }

private:
    TestImage image_{64, 48};
    int reads_ = 0;
};

TEST_F(CapturerTest, ConversionFailureIsReturned) {
    auto capturer = Capturer::create(std::make_unique<ShortImageSource>(), {});
    ASSERT_TRUE(capturer);
    // Tests the result itself: a tick that was merely skipped would count as success and fail this
    // check.
    EXPECT_FALSE((*capturer)->capture(false));
}

TEST_F(CapturerTest, EncoderFailureIsReturned) {
    auto capturer = make();
    ASSERT_TRUE(capturer);
    desktop->image = TestImage(0, 0);  // no encoder opens for an empty picture
    auto failed = capturer->capture(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Out of Memory");
    // Nothing is left half-built: a caller that carried on would get frames again.
    desktop->image = TestImage(64, 48);
    auto frame = capturer->capture(false);
    ASSERT_TRUE(frame && *frame);
    // The image is back at the first size, yet the stream starts over with a key frame, because
    // the failed change had already given up the old encoder.
    EXPECT_TRUE((*frame)->keyframe);
}

// A source that keeps its images elsewhere (on a GPU) and converts them itself: its
// frames carry a size and no pixels. It hands out the planes of a solid colour.
class SelfConvertingSource final : public platform::DesktopSource, public platform::ImageConverter {
public:
    // The list of requests is held by reference, so the caller must keep it alive longer than the
    // source.
    SelfConvertingSource(test::Rgb colour, std::vector<std::string>& requests) : colour_(colour), requests_(requests) {}

    Result<platform::DesktopFrame> next_frame() override {
        platform::DesktopFrame frame;
        frame.image = {{}, 63, 47, 0};
        frame.updated = true;
        // Points back at this object, which stays put because the capturer owns it through a
        // unique_ptr.
        frame.converter = this;
        return frame;
    }
    Result<platform::PointerPosition> pointer_position() override { return platform::PointerPosition{}; }

    Result<YuvFrame> convert(int width, int height, ColorSpace color_space) override {
        // Noted before the failure check, so a refused conversion is recorded too.
        requests_.push_back(fmt::format("{}x{} {}", width, height, wire_name(color_space)));
        if (fail_next) return fail("device removed");
        image_ = TestImage(width, height);
        image_.fill(colour_);
        auto cpu = YuvConverter::create(width, height, color_space, ConverterKernel::scalar);
        if (!cpu) return std::unexpected(std::move(cpu.error()));
        // Converter and image are members, not locals, so whatever the returned frame refers to
        // lasts until the next conversion.
        cpu_.emplace(std::move(*cpu));
        return cpu_->convert(image_.view());
    }

    bool fail_next = false;

private:
    test::Rgb colour_;
    std::vector<std::string>& requests_;
    TestImage image_{2, 2};
    std::optional<YuvConverter> cpu_;
};

TEST_F(CapturerTest, SourceThatConvertsItselfIsEncodedFromItsPlanes) {
    const test::Rgb colour{200, 40, 90};
    for (ColorSpace cs : {ColorSpace::Yuv420, ColorSpace::Yuv444}) {
        SCOPED_TRACE(wire_name(cs));
        std::vector<std::string> requests;
        auto owned = std::make_unique<SelfConvertingSource>(colour, requests);
        // Taken before the move, as the test still needs to reach fail_next; it is good as long as
        // the capturer lives.
        SelfConvertingSource& source = *owned;
        auto capturer = Capturer::create(std::move(owned), {Codec::H264, cs, Preset::Fast, 2500});
        ASSERT_TRUE(capturer) << capturer.error();
        auto frame = (*capturer)->capture(true);
        ASSERT_TRUE(frame) << frame.error();
        ASSERT_TRUE(*frame);
        // Asked for the encoder's even size and the settings' layout.
        EXPECT_EQ(requests, std::vector<std::string>{fmt::format("64x48 {}", wire_name(cs))});
        test::H264Decoder decoder;
        const int pictures = decoder.decode((*frame)->data, [&](const AVFrame& f) {
            EXPECT_EQ(f.width, 64);
            EXPECT_EQ(f.height, 48);
            const test::Rgb got = test::rgb_at(f, 31, 23);
            // The picture went through lossy coding, so the colour may be off by up to 4.
            EXPECT_TRUE(test::near(got, colour, 4)) << got;
        });
        EXPECT_EQ(pictures, 1);

        source.fail_next = true;
        auto failed = (*capturer)->capture(false);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "device removed");
    }
}

TEST_F(CapturerTest, CreateFailsWhenTheDesktopCannotBeRead) {
    desktop->failure = "no display";
    auto capturer = Capturer::create(std::make_unique<FakeDesktopSource>(desktop), {});
    ASSERT_FALSE(capturer);
    // The error comes back wrapped in context, so the source's own message is looked for at its
    // root.
    EXPECT_EQ(capturer.error().root().message(), "no display");
}

TEST_F(CapturerTest, PointerShapeIsSentOnceAsTheNewest) {
    desktop->shape = colour_shape(1);
    auto capturer = make();
    ASSERT_TRUE(capturer);
    // The shape seen while learning the desktop's size is not lost.
    EXPECT_EQ(capturer->get_cursor_shape(), convert_pointer_shape(colour_shape(1)).value());
    EXPECT_FALSE(capturer->get_cursor_shape());

    desktop->shape = colour_shape(2);
    ASSERT_TRUE(capturer->capture(false));
    // Shape 2 has not been fetched yet. Shape 3 takes its place instead of queuing behind it, so 2
    // is never handed out.
    desktop->shape = colour_shape(3);
    ASSERT_TRUE(capturer->capture(false));
    ASSERT_TRUE(capturer->capture(false));  // no new shape: the pending one stays
    EXPECT_EQ(capturer->get_cursor_shape(), convert_pointer_shape(colour_shape(3)).value());
    EXPECT_FALSE(capturer->get_cursor_shape());

    // A shape that cannot be converted is dropped.
    desktop->shape = platform::PointerShape{};
    ASSERT_TRUE(capturer->capture(false));
    EXPECT_FALSE(capturer->get_cursor_shape());
}

TEST_F(CapturerTest, CursorPosition) {
    auto capturer = make();
    ASSERT_TRUE(capturer);
    desktop->position = platform::PointerPosition{12, -3, true};
    EXPECT_EQ(capturer->get_cursor_position().value(), (CursorPositionContents{12, -3, true}));
    desktop->position = fail("no pointer");
    auto position = capturer->get_cursor_position();
    ASSERT_FALSE(position);
    // The outer message is the capturer's own, not the source's "no pointer".
    EXPECT_EQ(position.error().message(), "Failed to get cursor");
}

}  // namespace
}  // namespace tarnwick::capture
