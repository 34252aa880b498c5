// The connected-users window of the built agent: the service launches the capture
// process on a private Xvfb, which shows the window there. Everything is observed from
// outside, as the local user and the remote users would: the window through the X
// server, a click on it through XTest, the sessions through WebTransport clients and the
// control API.

#include <stdlib.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "popup/placement.h"
#include "served_agent.h"
#include "xvfb_display.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::DesktopClient;

constexpr int screen_width = 640;
constexpr int screen_height = 480;

// The window's layout as ConnectedUsers.qml draws it: 1-pixel edges around a title bar
// and the rows, and in each row a close control centred this far in from the right edge.
constexpr const char* window_title = "Connected users";
constexpr int window_width = 272;
constexpr int edge = 1;
constexpr int title_height = 34;
constexpr int row_height = 40;
constexpr int close_inset = edge + 6 + 14;

constexpr int height_for(int rows) { return 2 * edge + title_height + rows * row_height; }

using popup::Box;

std::string describe(const std::optional<Box>& box) {
    if (!box) return "no window";
    return std::to_string(box->width) + "x" + std::to_string(box->height) + "+" + std::to_string(box->x) + "+" +
           std::to_string(box->y);
}

std::vector<std::string> usernames(const std::vector<Session>& sessions) {
    std::vector<std::string> names;
    for (const auto& session : sessions) names.push_back(session.username);
    return names;
}

std::size_t video_frames(const DesktopClient& client) {
    std::size_t count = 0;
    for (const auto& event : client.events()) count += std::holds_alternative<DesktopEvent::VideoFrame>(event.value);
    return count;
}

class ConnectedUsersThroughTheAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.running());
        ASSERT_TRUE(x_.connected());
        ::unsetenv("XAUTHORITY");
        // The agent's children inherit these: the window must show on the display.
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("WAYLAND_DISPLAY");
        agent_.emplace(std::vector<std::string>{"DISPLAY=" + xvfb_.name()});
    }

    std::unique_ptr<DesktopClient> connect(const std::string& name) {
        auto client = std::make_unique<DesktopClient>(agent_->start_session(name, {"control"}));
        EXPECT_TRUE(client->run_until([&] { return client->streaming(); }, 20s)) << name << " got no picture";
        return client;
    }

    // Drives every connected client until `condition` holds, so that none of them falls
    // behind while the test waits for something else.
    bool drive_until(const std::vector<DesktopClient*>& clients, const std::function<bool()>& condition,
                     std::chrono::milliseconds limit) {
        std::vector<webtransport::quictest::TestClient*> connections;
        for (auto* client : clients) connections.push_back(&client->transport().quic());
        return webtransport::quictest::run_all_until(connections, condition, limit);
    }

    // The mapped top-level window of the popup's title, where the server has it.
    std::optional<Box> popup_window() {
        auto* c = x_.connection();
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, x_.root()), nullptr);
        if (!tree) return std::nullopt;
        std::optional<Box> found;
        const auto* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            if (title_of(children[i]) == window_title && mapped(children[i])) found = geometry(children[i]);
        }
        std::free(tree);
        return found;
    }

    void click(int x, int y) {
        auto* c = x_.connection();
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_.root(), static_cast<std::int16_t>(x),
                            static_cast<std::int16_t>(y), 0);
        x_.sync();
        // The toolkit sees the pointer arrive before the button goes down.
        std::this_thread::sleep_for(50ms);
        for (const auto type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
            xcb_test_fake_input(c, type, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            x_.sync();
            std::this_thread::sleep_for(50ms);
        }
    }

    test::XvfbDisplay xvfb_{test::XvfbDisplay::Options{.width = screen_width, .height = screen_height, .arguments = {}}};
    test::XClient x_{xvfb_.name()};
    std::optional<test::ServedAgent> agent_;

private:
    std::string title_of(xcb_window_t window) {
        auto* c = x_.connection();
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
        std::string title;
        if (reply) {
            title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        }
        std::free(reply);
        return title;
    }
    bool mapped(xcb_window_t window) {
        auto* c = x_.connection();
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }
    std::optional<Box> geometry(xcb_window_t window) {
        auto* c = x_.connection();
        auto* reply = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        if (!reply) return std::nullopt;
        auto* origin =
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x_.root(), 0, 0), nullptr);
        std::optional<Box> box;
        if (origin) box = Box{origin->dst_x, origin->dst_y, reply->width, reply->height};
        std::free(origin);
        std::free(reply);
        return box;
    }
};

// Two remote users, ann first: the window lists both at the top-right corner. The local
// user clicks the close control of the first row: ann's session ends with the service's
// reason, bob's goes on streaming, and the next list leaves one row.
TEST_F(ConnectedUsersThroughTheAgent, TheFirstRowsCloseControlEndsThatSessionAlone) {
    auto ann = connect("ann");
    auto bob = connect("bob");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<DesktopClient*> both{ann.get(), bob.get()};

    const Box two_rows{screen_width - window_width, 0, window_width, height_for(2)};
    std::optional<Box> seen;
    EXPECT_TRUE(drive_until(both, [&] { return (seen = popup_window()) == two_rows; }, 10s))
        << describe(seen);
    ASSERT_TRUE(seen);
    ASSERT_EQ(usernames(agent_->sessions()), (std::vector<std::string>{"ann", "bob"}));

    click(seen->x + seen->width - close_inset, seen->y + edge + title_height + row_height / 2);
    ASSERT_TRUE(drive_until(both, [&] { return ann->transport().close_capsule().has_value(); }, 10s))
        << "ann's session did not end";
    EXPECT_EQ(*ann->transport().close_capsule(), (h3::CloseSession{0, "Session closed"}));

    // The row goes with the next session list; the window stays where it was.
    const Box one_row{screen_width - window_width, 0, window_width, height_for(1)};
    EXPECT_TRUE(drive_until({bob.get()}, [&] { return (seen = popup_window()) == one_row; }, 10s))
        << describe(seen);
    EXPECT_EQ(usernames(agent_->sessions()), std::vector<std::string>{"bob"});

    // Bob sees the desktop change after ann left.
    const std::size_t frames_before = video_frames(*bob);
    x_.fill(0, screen_height - 100, 200, 100, 0x3a7bd5);
    EXPECT_TRUE(drive_until({bob.get()}, [&] { return video_frames(*bob) > frames_before; }, 10s))
        << "bob's session stopped streaming";
    EXPECT_FALSE(bob->transport().close_capsule().has_value());
    EXPECT_FALSE(bob->transport().connection_closed());
}

}  // namespace
}  // namespace tarnwick
