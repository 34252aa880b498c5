// The connected-users window on a private Xvfb: what it shows, where the X server says it
// is, and how the local user's clicks reach the service through the capture loop. The
// pointer is driven through the server (XTest), as a user's would be.

#include <spng.h>
#include <stdlib.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "capture/capture_loop.h"
#include "io_driver.h"
#include "ipc/pipe_io.h"
#include "log_capture.h"
#include "popup/connected_users_popup.h"
#include "scratch_dir.h"
#include "xvfb_display.h"

namespace tarnwick::popup {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::HasSubstr;

constexpr int screen_width = 800;
constexpr int screen_height = 600;

// The slide animations' time, moved on by the test alone.
class TestClock {
public:
    std::chrono::steady_clock::time_point now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
    void advance(std::chrono::milliseconds by) { offset_ += std::chrono::nanoseconds(by).count(); }
    std::function<std::chrono::steady_clock::time_point()> function() {
        return [this] { return now(); };
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_{0};
};

// The window's place and size as the X server has them.
std::optional<Box> server_geometry(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
    auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (!geometry) return std::nullopt;
    auto* origin = xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, window, root, 0, 0),
                                                   nullptr);
    std::optional<Box> box;
    if (origin) box = Box{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    std::free(origin);
    std::free(geometry);
    return box;
}

std::vector<std::string> usernames(const WindowView& view) {
    std::vector<std::string> names;
    for (const auto& row : view.rows) names.push_back(row.username);
    return names;
}

Point centre(const Box& box) { return {box.x + box.width / 2, box.y + box.height / 2}; }

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.running());
        ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
        // The toolkit keeps its runtime files there, and would make one in /tmp otherwise.
        ::setenv("XDG_RUNTIME_DIR", runtime_dir_.path().c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(client_.connected());
    }

    void start(PopupOptions options = {}) {
        auto started = ConnectedUsersWindow::run(io_.get_executor(), std::move(options));
        ASSERT_TRUE(started) << started.error();
        popup_ = std::move(*started);
        window_ = popup_.get();
        // Shown once placed, on the first tick of its placement timer.
        ASSERT_TRUE(test::eventually(5s, [&] { return geometry().has_value(); }));
    }

    std::optional<Box> geometry() {
        auto view = window_->inspect();
        if (!view || !view->native_window) return std::nullopt;
        auto* attributes = xcb_get_window_attributes_reply(
            client_.connection(), xcb_get_window_attributes(client_.connection(), view->native_window), nullptr);
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!mapped) return std::nullopt;
        return server_geometry(client_.connection(), client_.root(), static_cast<xcb_window_t>(view->native_window));
    }

    // Waits for the server to report the window at `where`; its last place otherwise.
    Point settles_at(Point where, std::function<void()> meanwhile = {}) {
        Point seen{-1, -1};
        test::eventually(5s, [&] {
            if (meanwhile) meanwhile();
            if (auto box = geometry()) seen = {box->x, box->y};
            return seen == where;
        });
        return seen;
    }

    WindowView view() {
        auto seen = window_->inspect();
        EXPECT_TRUE(seen);
        return seen.value_or(WindowView{});
    }

    void pointer_to(Point p) {
        xcb_test_fake_input(client_.connection(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, client_.root(),
                            static_cast<std::int16_t>(p.x), static_cast<std::int16_t>(p.y), 0);
        client_.sync();
        std::this_thread::sleep_for(30ms);
    }
    void button(bool down) {
        xcb_test_fake_input(client_.connection(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        client_.sync();
        std::this_thread::sleep_for(30ms);
    }
    void click(Point p) {
        pointer_to(p);
        button(true);
        button(false);
    }
    // Presses at `from`, moves the pointer by (dx, dy) in a few steps and lets go.
    void drag(Point from, int dx, int dy) {
        pointer_to(from);
        button(true);
        constexpr int steps = 4;
        for (int i = 1; i <= steps; ++i) pointer_to({from.x + dx * i / steps, from.y + dy * i / steps});
        button(false);
    }

    test::ScratchDir runtime_dir_;
    test::XvfbDisplay xvfb_{{.width = screen_width, .height = screen_height, .arguments = {}}};
    test::XClient client_{xvfb_.name()};
    asio::io_context io_;
    std::unique_ptr<ConnectedUsersWindow> popup_;
    ConnectedUsersWindow* window_ = nullptr;  // popup_, or the capture loop's once handed over
};

TEST_F(WindowFixture, PlacementMinimiseAndDragsAsTheServerReportsThem) {
    TestClock clock;
    ASSERT_NO_FATAL_FAILURE(start({.clock = clock.function()}));
    popup_->show_sessions({Session{1, "ann"}, Session{2, "bob"}});
    ASSERT_TRUE(test::eventually(5s, [&] { return view().rows.size() == 2; }));
    const Box start = *geometry();
    const int w = start.width;
    const int h = start.height;
    EXPECT_EQ(settles_at({screen_width - w, 0}), (Point{screen_width - w, 0})) << "top-right at start";

    // Drags on the title bar, away from the minimise control; the pointer itself stops at
    // the screen's edges, the window stops earlier.
    const auto title_point = [&] {
        const auto v = view();
        return Point{v.title_bar.x + v.title_bar.width / 2, v.title_bar.y + v.title_bar.height / 2};
    };
    const struct {
        const char* what;
        int dx, dy;
        Point expected;
    } drags[] = {
        {"left and down", -200, 100, {screen_width - w - 200, 100}},
        {"past the left edge", -2000, 0, {0, 100}},
        {"past the bottom edge", 0, 2000, {0, screen_height - h}},
        {"past the top-right corner", 2000, -2000, {screen_width - w, 0}},
        {"back in", -100, 200, {screen_width - w - 100, 200}},
    };
    for (const auto& step : drags) {
        drag(title_point(), step.dx, step.dy);
        EXPECT_EQ(settles_at(step.expected), step.expected) << step.what;
    }

    // Minimising slides right until 30 pixels show, eased: 12.5 % of the way at a quarter
    // of the time, 87.5 % at three quarters.
    const Point before{screen_width - w - 100, 200};
    const Point edge{screen_width - minimised_strip, 200};
    click(centre(view().minimise));
    ASSERT_TRUE(test::eventually(5s, [&] { return view().minimised; }));
    const int distance = edge.x - before.x;
    const struct {
        std::chrono::milliseconds at;
        int covered;
    } points[] = {{125ms, distance / 8}, {250ms, distance / 2}, {375ms, distance * 7 / 8}, {500ms, distance}};
    auto elapsed = 0ms;
    for (const auto& point : points) {
        clock.advance(point.at - elapsed);
        elapsed = point.at;
        const Point expected{before.x + point.covered, 200};
        EXPECT_EQ(settles_at(expected), expected) << "after " << point.at.count() << " ms";
    }

    // Minimised, the window moves only up and down, from the strip it still shows.
    const auto strip_point = [&] { return centre(view().minimise); };
    drag(strip_point(), -300, 50);
    EXPECT_EQ(settles_at({edge.x, 250}), (Point{edge.x, 250}));
    drag(strip_point(), 0, 2000);
    EXPECT_EQ(settles_at({edge.x, screen_height - h}), (Point{edge.x, screen_height - h}));

    // Restoring goes back to where it was minimised from.
    click(strip_point());
    ASSERT_TRUE(test::eventually(5s, [&] { return !view().minimised; }));
    clock.advance(500ms);
    EXPECT_EQ(settles_at(before), before);

    // A smaller screen while minimised: the window goes to its new right edge, no lower
    // than 30 pixels above its bottom.
    click(centre(view().minimise));
    ASSERT_TRUE(test::eventually(5s, [&] { return view().minimised; }));
    clock.advance(500ms);
    ASSERT_EQ(settles_at(edge), edge);
    drag(strip_point(), 0, 2000);
    ASSERT_EQ(settles_at({edge.x, screen_height - h}), (Point{edge.x, screen_height - h}));
    ASSERT_TRUE(test::run_x_program(
        "xrandr", xvfb_.name(), {"--newmode", "640x400", "10", "640", "650", "660", "670", "400", "410", "420", "430"}));
    ASSERT_TRUE(test::run_x_program("xrandr", xvfb_.name(), {"--addmode", "screen", "640x400"}));
    ASSERT_TRUE(test::run_x_program("xrandr", xvfb_.name(), {"--output", "screen", "--mode", "640x400"}));
    const Point new_edge{640 - minimised_strip, 400 - minimised_strip};
    EXPECT_EQ(settles_at(new_edge, [&] { clock.advance(100ms); }), new_edge);
}

// Names that do not fit are cut short with an ellipsis; the window keeps its width.
TEST_F(WindowFixture, RowsFollowEachListInOrderAndLongNamesAreElided) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string long_name(80, 'w');
    const struct {
        std::vector<Session> sessions;
        std::vector<std::string> shown;
    } lists[] = {
        {{{5, "carol"}, {3, "ann"}, {9, long_name}}, {"carol", "ann", long_name}},
        {{{3, "ann"}}, {"ann"}},
        {{}, {}},
    };
    const int width = geometry()->width;
    for (const auto& list : lists) {
        popup_->show_sessions(list.sessions);
        EXPECT_TRUE(test::eventually(5s, [&] { return usernames(view()) == list.shown; }))
            << ::testing::PrintToString(usernames(view()));
    }
    popup_->show_sessions({{1, "ann"}, {2, long_name}});
    ASSERT_TRUE(test::eventually(5s, [&] { return view().rows.size() == 2; }));
    EXPECT_FALSE(view().rows[0].elided);
    EXPECT_TRUE(view().rows[1].elided);
    EXPECT_EQ(geometry()->width, width);
}

// However many rows there are, the window stays within the screen.
TEST_F(WindowFixture, ManyRowsKeepTheWindowOnScreen) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<Session> many;
    for (std::uint64_t id = 0; id < 40; ++id) many.push_back({id, "user " + std::to_string(id)});
    popup_->show_sessions(many);
    ASSERT_TRUE(test::eventually(5s, [&] { return view().rows.size() == 40; }));
    ASSERT_TRUE(test::eventually(5s, [&] { return geometry()->height == screen_height; }));
    EXPECT_EQ(geometry()->y, 0);
}

// The window leaves no button on a taskbar, is a utility window that stays on top, and
// leaves the keyboard with the local user's application, even when clicked.
TEST_F(WindowFixture, StaysOffTheTaskbarOnTopAndOutOfTheKeyboardsWay) {
    auto* connection = client_.connection();
    const xcb_window_t application = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, application, client_.root(), 0, 0, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(connection, application);
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, application, XCB_CURRENT_TIME);
    client_.sync();
    const auto focus = [&] {
        auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        const xcb_window_t window = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return window;
    };
    ASSERT_EQ(focus(), application);
    ASSERT_NO_FATAL_FAILURE(start());
    click(centre(view().minimise));
    ASSERT_TRUE(test::eventually(5s, [&] { return view().minimised; }));
    EXPECT_EQ(focus(), application);

    const auto atom = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    };
    const auto atoms_of = [&](const char* property) {
        auto* reply = xcb_get_property_reply(connection,
                                             xcb_get_property(connection, 0, static_cast<xcb_window_t>(view().native_window),
                                                              atom(property), XCB_ATOM_ATOM, 0, 64),
                                             nullptr);
        std::vector<xcb_atom_t> atoms;
        if (reply) {
            const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            atoms.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return atoms;
    };
    EXPECT_THAT(atoms_of("_NET_WM_STATE"),
                ::testing::IsSupersetOf({atom("_NET_WM_STATE_SKIP_TASKBAR"), atom("_NET_WM_STATE_ABOVE")}));
    EXPECT_THAT(atoms_of("_NET_WM_WINDOW_TYPE"), ::testing::Contains(atom("_NET_WM_WINDOW_TYPE_UTILITY")));
    // WM_HINTS: the input flag (bit 0 of the flags) is set and says "no keyboard input".
    auto* hints = xcb_get_property_reply(connection,
                                         xcb_get_property(connection, 0, static_cast<xcb_window_t>(view().native_window),
                                                          XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9),
                                         nullptr);
    ASSERT_TRUE(hints && xcb_get_property_value_length(hints) >= 8);
    const auto* fields = static_cast<const std::uint32_t*>(xcb_get_property_value(hints));
    EXPECT_TRUE(fields[0] & 1u);
    EXPECT_EQ(fields[1], 0u);
    std::free(hints);
}

// The window inside the capture loop, the test playing the service over a socket pair:
// the close control of a row asks the service to end exactly that session, and the row
// goes with the next list.
TEST_F(WindowFixture, ARowsCloseControlAsksTheServiceToEndThatSession) {
    ASSERT_NO_FATAL_FAILURE(start());
    using Socket = platform::PipeStream;
    Socket service(io_);
    Socket capture(io_);
    asio::local::connect_pair(service, capture);
    ipc::CaptureFrameReader<ipc::StreamRef<Socket>> reader(ipc::StreamRef{service});
    capture::CaptureLoopParts parts{
        .make_capturer = [](const EncoderSettings&) -> Result<std::unique_ptr<capture::Capturer>> {
            return fail("no capture in this test");
        },
        .input = nullptr,
        .clipboard = nullptr,
        .popup = std::move(popup_),
        .session_watch = nullptr,
    };
    std::optional<Result<capture::LoopEnd>> ended;
    asio::co_spawn(io_, capture::run_capture_loop(std::move(capture), std::move(parts)),
                   [&](std::exception_ptr fault, Result<capture::LoopEnd> end) {
                       if (fault) std::rethrow_exception(fault);
                       ended.emplace(std::move(end));
                   });
    const auto send_list = [&](std::vector<Session> sessions) {
        const auto body = to_cbor_bytes(ServiceEvent{ServiceEvent::SessionList{std::move(sessions)}});
        const auto prefix = length_prefix_le(body.size());
        asio::write(service, asio::buffer(prefix));
        asio::write(service, asio::buffer(body));
    };
    const auto shows = [&](std::vector<std::string> names) {
        return test::drive_until(io_, [&] { return usernames(view()) == names; }, 5s);
    };

    send_list({{4, "ann"}, {7, "bob"}});
    ASSERT_TRUE(shows({"ann", "bob"}));
    // Aimed only once the window has been placed and has grown to two rows: on a busy
    // machine a click aimed earlier landed on the first row's control.
    auto settled = view();
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::drive_until(io_, [&] {
        const auto now = view();
        const bool moved = now.window != settled.window || now.rows.size() != settled.rows.size() ||
                           (now.rows.size() == 2 && now.rows[1].close != settled.rows[1].close);
        if (moved) {
            settled = now;
            since = std::chrono::steady_clock::now();
        }
        return settled.rows.size() == 2 && std::chrono::steady_clock::now() - since >= 300ms;
    }, 5s));
    // Clicked from another thread while the loop runs here.
    std::thread user([this, close = centre(settled.rows[1].close)] { click(close); });
    auto request = test::complete(io_, ipc::read_pipe_event<CaptureTaskEvent>(reader, [](const Error&) {}), 5s);
    user.join();
    ASSERT_TRUE(request && *request);
    EXPECT_EQ(**request, (CaptureTaskEvent{CaptureTaskEvent::CloseSession{7}}));
    EXPECT_THAT(usernames(view()), ::testing::ElementsAre("ann", "bob")) << "the row stays until the next list";
    send_list({{4, "ann"}});
    EXPECT_TRUE(shows({"ann"}));

    // The service hangs up: the loop closes the window on its way out.
    const auto native = static_cast<xcb_window_t>(view().native_window);
    window_ = nullptr;
    service.close();
    ASSERT_TRUE(test::drive_until(io_, [&] { return ended.has_value(); }, 5s));
    EXPECT_EQ(*ended, capture::LoopEnd::pipe_ended);
    auto* attributes = xcb_get_window_attributes_reply(
        client_.connection(), xcb_get_window_attributes(client_.connection(), native), nullptr);
    EXPECT_EQ(attributes, nullptr) << "the window is still there";
    std::free(attributes);
}

// A picture of the window over a dark and a light wallpaper, at 100 % and 200 %, kept
// for a person to look at; the test checks only what can be measured.
class WindowLook : public WindowFixture, public ::testing::WithParamInterface<int> {};

TEST_P(WindowLook, ScreenshotOverDarkAndLightWallpaper) {
    const int scale = GetParam();
    ::setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(start());
    ::unsetenv("QT_SCALE_FACTOR");
    window_->show_sessions({{1, "Ann Ashdown"}, {2, "bob"}, {3, "Christopher Maximilian Featherstonehaugh-Smythe"}});
    ASSERT_TRUE(test::eventually(5s, [&] { return view().rows.size() == 3; }));
    const Box box = *geometry();
    EXPECT_EQ(box.width, 272 * scale);
    EXPECT_EQ(view().font_family, "Roboto Condensed");
    EXPECT_TRUE(view().rows[2].elided);
    const int boundary = box.x + box.width / 2;
    client_.fill(0, 0, boundary, screen_height, 0x1e2a3a);
    client_.fill(boundary, 0, screen_width - boundary, screen_height, 0xf4f1e8);
    std::this_thread::sleep_for(200ms);

    auto* connection = client_.connection();
    auto* image = xcb_get_image_reply(connection,
                                      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, client_.root(), 0, 0,
                                                    screen_width, screen_height, ~0u),
                                      nullptr);
    ASSERT_TRUE(image);
    const auto* pixels = xcb_get_image_data(image);
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t{screen_width} * screen_height * 3);
    for (int i = 0; i < screen_width * screen_height; ++i) {
        rgb.push_back(pixels[i * 4 + 2]);
        rgb.push_back(pixels[i * 4 + 1]);
        rgb.push_back(pixels[i * 4]);
    }
    std::free(image);
    // Inside the window, neither wallpaper shows.
    const auto at = [&](int x, int y) {
        const auto* p = &rgb[(std::size_t(y) * screen_width + x) * 3];
        return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    };
    for (const int x : {box.x + 4, box.x + box.width - 4}) {
        EXPECT_NE(at(x, box.y + box.height / 2), 0x1e2a3au);
        EXPECT_NE(at(x, box.y + box.height / 2), 0xf4f1e8u);
    }

    const auto file = std::filesystem::path(TARNWICK_ARTEFACT_DIR) / ("popup-" + std::to_string(scale * 100) + ".png");
    std::filesystem::create_directories(file.parent_path());
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> png(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"), std::fclose);
    ASSERT_TRUE(png && out);
    spng_set_png_file(png.get(), out.get());
    spng_ihdr header{};
    header.width = screen_width;
    header.height = screen_height;
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(png.get(), &header);
    ASSERT_EQ(spng_encode_image(png.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    std::cout << "Screenshot of the connected-users window: " << file.string() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Scales, WindowLook, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param * 100) + "Percent"; });

// No display or no platform plugin: `run` fails with the cause, and this process (the
// capture process, for real) goes on.
TEST(ConnectedUsersWindowStart, FailsWithTheCauseWhenTheToolkitCannotStart) {
    asio::io_context io;
    const struct {
        const char* what;
        const char* display;
        const char* platform;
        const char* cause;
    } cases[] = {
        {"no display", ":4093", nullptr, "could not connect to display"},
        {"no platform plugin", ":4093", "no-such-platform", "no-such-platform"},
    };
    for (const auto& c : cases) {
        ::setenv("DISPLAY", c.display, 1);
        if (c.platform) {
            ::setenv("QT_QPA_PLATFORM", c.platform, 1);
        } else {
            ::unsetenv("QT_QPA_PLATFORM");
        }
        auto started = ConnectedUsersWindow::run(io.get_executor());
        ASSERT_FALSE(started) << c.what;
        EXPECT_THAT(started.error().to_string(), HasSubstr(c.cause)) << c.what;
    }
    ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
}  // namespace tarnwick::popup
