/*
 * Runs the X11 desktop source against an Xvfb server started for the test and checks pixels,
 * update flags, pointer shape and position, resizes, shared memory and recovery from a lost
 * server. A test draws or moves the pointer through client_, a connection separate from the
 * source's, and then pulls the result with next_frame; image_reads tells whether the screen was
 * fetched again. Change notices reach the source asynchronously, so tests waiting for one poll
 * through helpers with a time limit. The first frame delivers the initial image and pointer shape,
 * which is why several tests consume one before they begin.
 */
#include "platform/linux/x11_desktop_source.h"
#include "platform/desktop_environment.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "xvfb_display.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using test::XClient;
using test::XvfbDisplay;

constexpr int screen_width = 320;
constexpr int screen_height = 240;

// Pixels lie as B, G, R and a fourth byte that is ignored here, in rows `stride` bytes apart. The
// bytes 56 34 12 therefore read as 0x123456. The caller keeps x and y inside the image; there is
// no range check.
std::uint32_t rgb_at(const DesktopImage& image, int x, int y) {
    const auto* pixel = image.pixels.data() + static_cast<std::ptrdiff_t>(y) * image.stride + x * 4;
    return std::uint32_t{pixel[2]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[0];
}

// True when every channel is within one step: blending may round either way.
bool close_to(std::uint32_t actual, std::uint32_t expected) {
    // Compares blue, green and red at shifts 0, 8 and 16. The casts to int let the difference go
    // negative instead of wrapping. For example 0xbf4041 is close to 0xc04040, while 0xbe4040 is
    // not, its red being two steps off.
    for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(static_cast<int>((actual >> shift) & 0xff) - static_cast<int>((expected >> shift) & 0xff)) > 1)
            return false;
    }
    return true;
}

// Calls next_frame until it reports an updated image (the server's notice travels
// asynchronously), at most for a bound.
Result<DesktopFrame> next_updated_frame(DesktopSource& source) {
    // Placeholder until the first call below replaces it. When the time runs out, the last result
    // is returned as it is, either an error or a frame without an update, so a caller that depends
    // on the change has to check `updated` too.
    Result<DesktopFrame> frame = fail("no frame");
    test::eventually(2000ms, [&] {
        frame = source.next_frame();
        return frame && frame->updated;
    });
    return frame;
}

// Calls next_frame until one carries a pointer shape, at most for a bound.
std::optional<PointerShape> next_pointer_shape(DesktopSource& source) {
    std::optional<PointerShape> shape;
    test::eventually(2000ms, [&] {
        auto frame = source.next_frame();
        // A failed frame is simply tried again. The shape is moved out of the frame, which is
        // dropped; if none arrives in time the result is empty.
        if (frame && frame->pointer_shape) shape = std::move(frame->pointer_shape);
        return shape.has_value();
    });
    return shape;
}

// Frames a little apart, time enough for a notice from the server to come in, none of
// them with a new image or pointer shape.
void expect_unchanged_frames(DesktopSource& source) {
    // The pause follows the checks, so a late notice from one round is caught by the next frame.
    // With five frames 20 ms apart, about 80 ms pass between the first and the last.
    for (int frame_number = 0; frame_number < 5; ++frame_number) {
        const auto frame = source.next_frame();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_FALSE(frame->updated);
        EXPECT_FALSE(frame->pointer_shape);
        std::this_thread::sleep_for(20ms);
    }
}

// The shared memory segments this process created: size and whether they are already
// marked for removal, from /proc/sysvipc/shm.
struct Segment {
    std::size_t size;
    bool marked_removed;
};
// Lets the tests see through the kernel's table what the source allocated, without asking the
// source. Segments are matched by the pid that created them, so those of other processes, the X
// server included, do not disturb the counts.
std::vector<Segment> own_shm_segments() {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // heading
    std::vector<Segment> own;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, size = 0, creator = 0;
        std::string perms;
        // Only the first five columns are needed; the rest of the line is left unread. The
        // permissions are octal text, and 01000 in them is the kernel's mark for a segment that
        // goes away with its last attachment: "1600" has it, "600" does not.
        fields >> key >> id >> perms >> size >> creator;
        if (creator == ::getpid())
            own.push_back({static_cast<std::size_t>(size), (std::stoul(perms, nullptr, 8) & 01000) != 0});
    }
    return own;
}

// A pointer of 3 x 2 premultiplied pixels covering the cases of blending and of
// un-premultiplying, with its hotspot inside.
constexpr int pointer_width = 3;
constexpr int pointer_height = 2;
constexpr int pointer_hotspot_x = 1;
constexpr int pointer_hotspot_y = 1;
// Premultiplied means that no colour channel exceeds its alpha. Straight values come from channel
// * 255 / alpha: half red gives 128 * 255 / 128 = 255, dark green 32 * 255 / 128 = 63.75, rounded
// to 64, and the quarter grey 64 * 255 / 64 = 255. The fully transparent pixel has no colour to
// recover and stays zero.
const std::vector<std::uint32_t> pointer_argb{
    0xff0000ff, 0x80800000, 0x80002000,  // opaque blue, half red, half dark green
    0x00000000, 0xff00ff00, 0x40404040,  // transparent, opaque green, quarter grey
};
// The same pixels with straight alpha, as B, G, R, A bytes.
const std::vector<std::uint8_t> pointer_straight_bgra{
    255, 0, 0, 255, 0, 0,   255, 128, 0,   64,  0,   128,  //
    0,   0, 0, 0,   0, 255, 0,   255, 255, 255, 255, 64,
};
// Each pixel over the grey 0x808080.
constexpr std::uint32_t grey = 0x808080;
// Each channel is the premultiplied value plus grey * (255 - alpha) / 255. For half red the grey
// adds 128 * 127 / 255, about 64, so red becomes 128 + 64 = 0xc0 and the others 0x40. The quarter
// grey gives 64 + 96 = 0xa0.
const std::uint32_t pointer_over_grey[pointer_height][pointer_width]{
    {0x0000ff, 0xc04040, 0x406040},
    {0x808080, 0x00ff00, 0xa0a0a0},
};

// The members are declared in the order they depend on each other, so destruction closes the
// source first, then the drawing client, and stops the server last.
class X11DesktopSourceTest : public ::testing::Test {
protected:
    // The order matters: the server must run before anything connects, and the cursor is set
    // before the source opens so that the first frame already carries the invisible shape. An
    // ASSERT in here only leaves this function, but the fatal failure still makes GoogleTest skip
    // the test body.
    void start(XvfbDisplay::Options options) {
        display_.emplace(std::move(options));
        ASSERT_TRUE(display_->running());
        client_.emplace(display_->name());
        ASSERT_TRUE(client_->connected());
        // An invisible pointer, so that only tests about the pointer see one.
        ASSERT_TRUE(client_->set_root_cursor(1, 1, {0}, 0, 0));
        auto opened = X11DesktopSource::open(display_->name());
        ASSERT_TRUE(opened) << opened.error();
        source_ = std::move(*opened);
    }
    void SetUp() override { start({.width = screen_width, .height = screen_height, .arguments = {}}); }

    std::optional<XvfbDisplay> display_;
    std::optional<XClient> client_;
    std::unique_ptr<X11DesktopSource> source_;
};

// With and without MIT-SHM (the plain GetImage fallback).
class X11DesktopSourceReadTest : public X11DesktopSourceTest, public ::testing::WithParamInterface<bool> {
protected:
    // Replaces the base SetUp rather than extending it, so only one server is started. The server
    // option "-extension" followed by a name switches that extension off, which forces the source
    // onto the fallback.
    void SetUp() override {
        std::vector<std::string> arguments;
        if (!GetParam()) arguments = {"-extension", "MIT-SHM"};
        start({.width = screen_width, .height = screen_height, .arguments = arguments});
    }
};

// The generator turns the bool into a readable test name, ending in SharedMemory or GetImage
// instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Shm, X11DesktopSourceReadTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "GetImage"; });

TEST_P(X11DesktopSourceReadTest, ImageHoldsTheDrawnPixelsTopRowFirst) {
    client_->fill(0, 0, screen_width, screen_height, 0x123456);
    client_->fill(0, 0, screen_width, 2, 0xff0000);
    client_->fill(50, 100, 30, 20, 0x0000ff);
    client_->fill(screen_width - 1, screen_height - 1, 1, 1, 0x00ff00);

    const auto frame = source_->next_frame();
    ASSERT_TRUE(frame) << frame.error();
    const auto& image = frame->image;
    ASSERT_EQ(image.width, screen_width);
    ASSERT_EQ(image.height, screen_height);
    ASSERT_EQ(image.stride, screen_width * 4);
    ASSERT_GE(image.pixels.size(), static_cast<std::size_t>(image.stride * image.height));
    // The samples sit on both sides of each edge. The blue rectangle starts at 50,100 and is 30 x
    // 20, so 79,119 is its last pixel while 80,119 and 79,120 are background again. The red rows
    // at the top and the green pixel at the bottom right would change places in an image delivered
    // upside down.
    const struct {
        int x, y;
        std::uint32_t rgb;
    } samples[] = {
        {0, 0, 0xff0000},
        {screen_width - 1, 1, 0xff0000},
        {0, 2, 0x123456},
        {50, 100, 0x0000ff},
        {79, 119, 0x0000ff},
        {80, 119, 0x123456},
        {79, 120, 0x123456},
        {screen_width - 1, screen_height - 1, 0x00ff00},
        {screen_width - 2, screen_height - 1, 0x123456},
    };
    for (const auto& sample : samples) {
        EXPECT_EQ(rgb_at(image, sample.x, sample.y), sample.rgb) << "at " << sample.x << "," << sample.y;
    }
}

TEST_P(X11DesktopSourceReadTest, ReadsTheScreenOnlyAfterItChanged) {
    client_->fill(0, 0, screen_width, screen_height, 0x101010);
    const auto first = next_updated_frame(*source_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->updated);
    // Baseline for the counts below: three frames of a still screen must leave it alone, and the
    // small fill afterwards must raise it by exactly one, however many frames the polling takes.
    const auto reads = source_->image_reads();

    for (int still = 0; still < 3; ++still) {
        const auto frame = source_->next_frame();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_FALSE(frame->updated);
        EXPECT_EQ(rgb_at(frame->image, 10, 10), 0x101010u);
    }
    EXPECT_EQ(source_->image_reads(), reads);

    client_->fill(10, 10, 5, 5, 0xabcdef);
    const auto changed = next_updated_frame(*source_);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(changed->updated);
    EXPECT_EQ(rgb_at(changed->image, 10, 10), 0xabcdefu);
    EXPECT_EQ(source_->image_reads(), reads + 1);

    const auto after = source_->next_frame();
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(after->updated);
}

TEST_F(X11DesktopSourceTest, OpensTheDisplayThatDISPLAYNames) {
    const char* inherited = std::getenv("DISPLAY");
    // Copied into a string because the setenv and unsetenv calls below may invalidate the pointer
    // from getenv. The optional keeps an unset variable apart from an empty one, so the end of the
    // test can restore either.
    const std::optional<std::string> saved = inherited ? std::optional<std::string>(inherited) : std::nullopt;
    const struct {
        std::optional<std::string> display;
        bool opens;
    } cases[] = {
        {display_->name(), true}, {std::nullopt, false}, {":" + std::to_string(display_->number() + 1000), false}};
    for (const auto& [display, opens] : cases) {
        if (display)
            ::setenv("DISPLAY", display->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        auto environment = open_desktop_environment();
        // Opening the environment has to succeed even without a usable display; the missing server
        // only shows when the desktop source is opened.
        ASSERT_TRUE(environment) << environment.error();
        auto source = (*environment)->open_desktop_source();
        EXPECT_EQ(source.has_value(), opens) << display.value_or("(unset)");
        if (source) {
            const auto frame = (*source)->next_frame();
            ASSERT_TRUE(frame) << frame.error();
            EXPECT_EQ(frame->image.width, screen_width);
        }
    }
    if (saved)
        ::setenv("DISPLAY", saved->c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

TEST_F(X11DesktopSourceTest, FirstFrameIsReadAndCarriesTheCurrentPointerShape) {
    const auto first = source_->next_frame();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->updated);
    EXPECT_EQ(source_->image_reads(), 1u);
    ASSERT_TRUE(first->pointer_shape);
    EXPECT_EQ(first->pointer_shape->width, 1u);
    // One pixel of four zero bytes: the invisible cursor that start() set before the source was
    // opened.
    EXPECT_EQ(first->pointer_shape->bytes, std::vector<std::uint8_t>(4, 0));
}

TEST_F(X11DesktopSourceTest, PointerShapeArrivesOncePerChangeWithStraightAlpha) {
    // Consumes the initial invisible shape, so that the next shape to arrive is the one set below.
    ASSERT_TRUE(source_->next_frame());
    ASSERT_TRUE(
        client_->set_root_cursor(pointer_width, pointer_height, pointer_argb, pointer_hotspot_x, pointer_hotspot_y));

    const auto shape = next_pointer_shape(*source_);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->type, PointerShape::Type::color);
    EXPECT_EQ(shape->width, static_cast<std::uint32_t>(pointer_width));
    EXPECT_EQ(shape->height, static_cast<std::uint32_t>(pointer_height));
    EXPECT_EQ(shape->pitch, static_cast<std::uint32_t>(pointer_width * 4));
    EXPECT_EQ(shape->hotspot_x, pointer_hotspot_x);
    EXPECT_EQ(shape->hotspot_y, pointer_hotspot_y);
    EXPECT_EQ(shape->bytes, pointer_straight_bgra);

    expect_unchanged_frames(*source_);

    // Another cursor with the same image is no change worth sending.
    ASSERT_TRUE(
        client_->set_root_cursor(pointer_width, pointer_height, pointer_argb, pointer_hotspot_x, pointer_hotspot_y));
    expect_unchanged_frames(*source_);
}

TEST_F(X11DesktopSourceTest, PointerOfAClientThatLeftIsNoFault) {
    ASSERT_TRUE(source_->next_frame());
    // The server refuses the image of a cursor whose maker has disconnected until another
    // client takes its place: frames go on, the shape follows once it can be read.
    ASSERT_TRUE(test::run_x_program("xsetroot", display_->name(), {"-cursor_name", "watch"}));
    expect_unchanged_frames(*source_);
    // Two pixels wide, so the width checked below identifies this cursor rather than the one
    // xsetroot left.
    ASSERT_TRUE(client_->set_root_cursor(2, 2, {0xffffffff, 0, 0, 0xffffffff}, 0, 0));
    const auto shape = next_pointer_shape(*source_);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->width, 2u);
}

TEST_F(X11DesktopSourceTest, PointerPositionFollowsWarps) {
    for (const auto& [x, y] : {std::pair{123, 45}, std::pair{0, 0}, std::pair{screen_width - 1, screen_height - 1}}) {
        client_->warp_pointer(x, y);
        // Asked without any earlier next_frame in this test: the position does not depend on a
        // frame having been read.
        const auto position = source_->pointer_position();
        ASSERT_TRUE(position) << position.error();
        EXPECT_EQ(position->x, x);
        EXPECT_EQ(position->y, y);
        EXPECT_TRUE(position->visible);
    }
}

TEST_F(X11DesktopSourceTest, PointerIsDrawnAtItsHotspotClippedAtTheEdgesAndMovesWithoutARead) {
    client_->fill(0, 0, screen_width, screen_height, grey);
    ASSERT_TRUE(
        client_->set_root_cursor(pointer_width, pointer_height, pointer_argb, pointer_hotspot_x, pointer_hotspot_y));
    client_->warp_pointer(100, 50);
    // Takes the grey screen in before the count is noted, so the initial read is not mistaken for
    // one caused by a pointer move.
    ASSERT_TRUE(next_updated_frame(*source_));
    const auto reads = source_->image_reads();

    // Every pointer pixel that lands on the screen shows blended; the rest of the screen,
    // where the pointer was before too, is grey.
    auto mismatches = [](const DesktopImage& image, int x, int y) {
        // The image's top left corner is the position minus the hotspot and may lie off the
        // screen. At 0,0 it is -1,-1, so screen pixel 0,0 shows row 1, column 1 of the pointer,
        // the opaque green one, and the pointer's first row and column are cut off.
        const int left = x - pointer_hotspot_x;
        const int top = y - pointer_hotspot_y;
        std::ostringstream found;
        for (int row = 0; row < image.height; ++row) {
            for (int column = 0; column < image.width; ++column) {
                const bool inside =
                    row >= top && row < top + pointer_height && column >= left && column < left + pointer_width;
                const auto expected = inside ? pointer_over_grey[row - top][column - left] : grey;
                const auto actual = rgb_at(image, column, row);
                if (!close_to(actual, expected))
                    found << " (" << column << "," << row << ")=" << std::hex << actual << std::dec;
            }
        }
        // Returning the list of wrong pixels as text makes a failed comparison print where they
        // are; empty means the whole screen matched.
        return found.str();
    };

    const std::pair<int, int> positions[] = {
        {100, 50}, {200, 60}, {0, 0}, {screen_width - 1, screen_height - 1}, {100, 50}};
    // The pointer already stands at the first position, so that frame must report no update; the
    // four that follow do move it and must report one.
    std::pair<int, int> previous{100, 50};
    for (const auto& [x, y] : positions) {
        client_->warp_pointer(x, y);
        const auto frame = source_->next_frame();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->updated, (previous != std::pair{x, y})) << "pointer at " << x << "," << y;
        EXPECT_EQ(mismatches(frame->image, x, y), "") << "pointer at " << x << "," << y;
        previous = {x, y};
    }
    EXPECT_EQ(source_->image_reads(), reads);

    const auto still = source_->next_frame();
    ASSERT_TRUE(still) << still.error();
    EXPECT_FALSE(still->updated);
}

TEST_F(X11DesktopSourceTest, FollowsDesktopResizesThroughRandR) {
    const auto& name = display_->name();
    // A mode must first be created and then attached to the output named "screen" before the
    // --mode calls below can select it. The numbers are the pixel clock followed by the horizontal
    // and vertical timings, whose first values, 160 and 100, are the visible size.
    ASSERT_TRUE(test::run_x_program(
        "xrandr", name, {"--newmode", "160x100", "10", "160", "170", "180", "190", "100", "110", "120", "130"}));
    ASSERT_TRUE(test::run_x_program("xrandr", name, {"--addmode", "screen", "160x100"}));
    // Reads one frame at the old size, so that the steps below replace an image and a segment
    // already in use.
    ASSERT_TRUE(source_->next_frame());

    const struct {
        const char* mode;
        int width, height;
    } steps[] = {{"160x100", 160, 100}, {"320x240", screen_width, screen_height}};
    for (const auto& step : steps) {
        ASSERT_TRUE(test::run_x_program("xrandr", name, {"--output", "screen", "--mode", step.mode}));
        client_->fill(0, 0, step.width, step.height, 0x00ff00);
        client_->fill(step.width - 1, step.height - 1, 1, 1, 0xff0000);
        Result<DesktopFrame> frame = fail("no frame");
        test::eventually(2000ms, [&] {
            frame = source_->next_frame();
            // Frames of the old size may still come until the resize notice arrives, so only the
            // new width ends the wait.
            return frame && frame->image.width == step.width;
        });
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->image.width, step.width);
        ASSERT_EQ(frame->image.height, step.height);
        EXPECT_EQ(frame->image.stride, step.width * 4);
        EXPECT_EQ(frame->image.pixels.size(), static_cast<std::size_t>(step.width * step.height * 4));
        EXPECT_EQ(rgb_at(frame->image, 0, 0), 0x00ff00u);
        EXPECT_EQ(rgb_at(frame->image, step.width - 1, step.height - 1), 0xff0000u);
        // One segment, of the new size, already marked for removal.
        const auto segments = own_shm_segments();
        ASSERT_EQ(segments.size(), 1u);
        // For example 160 * 100 * 4 = 64000 bytes. Together with the count of one, this shows that
        // the segment of the previous size was released and not kept beside the new one.
        EXPECT_EQ(segments[0].size, static_cast<std::size_t>(step.width * step.height * 4));
        EXPECT_TRUE(segments[0].marked_removed);
    }
}

TEST_F(X11DesktopSourceTest, SharedMemoryIsGoneWithTheSource) {
    ASSERT_TRUE(source_->next_frame());
    ASSERT_EQ(own_shm_segments().size(), 1u);
    source_.reset();
    // Polled because the server holds an attachment of its own, and a segment marked for removal
    // stays in the table until that has ended as well.
    EXPECT_TRUE(test::eventually(2000ms, [] { return own_shm_segments().empty(); }));
}

TEST_F(X11DesktopSourceTest, ServerLossFailsFramesUntilAServerIsBackOnTheDisplay) {
    ASSERT_TRUE(source_->next_frame());
    client_.reset();
    display_->stop();

    // Repeated to show that the failure is stable: each call returns an error with a message, and
    // none hands out the last good image as if it were current.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto frame = source_->next_frame();
        ASSERT_FALSE(frame);
        EXPECT_FALSE(frame.error().to_string().empty());
        EXPECT_FALSE(source_->pointer_position());
    }

    // Another size than before, so a source that kept its old geometry after reconnecting would
    // fail the checks below.
    ASSERT_TRUE(display_->restart({.width = 200, .height = 100, .arguments = {}}));
    XClient client(display_->name());
    ASSERT_TRUE(client.connected());
    client.fill(0, 0, 200, 100, 0x336699);
    // A single call without polling: the reconnect and the first read of the new server both
    // happen within it.
    const auto frame = source_->next_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_TRUE(frame->updated);
    EXPECT_EQ(frame->image.width, 200);
    EXPECT_EQ(frame->image.height, 100);
    EXPECT_EQ(rgb_at(frame->image, 0, 0), 0x336699u);
    EXPECT_TRUE(source_->pointer_position());
}

}  // namespace
}  // namespace tarnwick::platform
