// A WebTransport client's input and clipboard events through the built agent (service
// and capture process) to a private X display, as far as the session's permissions go.

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "served_agent.h"
#include "x_event_recorder.h"
#include "xvfb_display.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::DesktopClient;

// Display and recorder are given the same size, and the tests' coordinates stay inside it.
constexpr int width = 640;
constexpr int height = 480;

ClientEvent key(std::string name, Direction direction) {
    return ClientEvent{InputEvent{KeyboardEvent{std::move(name), direction}}};
}
ClientEvent pointer(std::uint32_t x, std::uint32_t y, MouseEventType type) {
    return ClientEvent{InputEvent{InputEvent::Mouse{x, y, std::move(type)}}};
}
ClientEvent move(std::uint32_t x, std::uint32_t y) { return pointer(x, y, MouseEventType{MouseEventType::Move{}}); }
// Fixed at 100,50, where the pointer test has already moved, so a click adds no second motion to
// the expected record.
ClientEvent button(MouseButton which, Direction direction) {
    return pointer(100, 50, MouseEventType{MouseEventType::Button{which, direction}});
}

// Goes through all the client's events each time, in order and without removing them, so comparing
// the whole list also catches an answer that came twice.
std::vector<std::string> clipboard_texts(const DesktopClient& client) {
    std::vector<std::string> texts;
    for (const auto& event : client.events()) {
        if (const auto* text = std::get_if<DesktopEvent::Clipboard>(&event.value)) texts.push_back(text->text);
    }
    return texts;
}

class RemoteControl : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
        // agent that was never emplaced.
        ASSERT_TRUE(xvfb_.running());
        ::unsetenv("XAUTHORITY");
        // The agent finds no logind session here, so it captures the display it was given.
        agent_.emplace(std::vector<std::string>{"DISPLAY=" + xvfb_.name()});
    }

    // A session whose capture process streams.
    std::unique_ptr<DesktopClient> connect(const std::string& name, const std::vector<std::string>& permissions) {
        auto client = std::make_unique<DesktopClient>(agent_->start_session(name, permissions));
        // A missing picture is recorded as a failure but the client is still returned, so callers
        // need no null check.
        EXPECT_TRUE(client->run_until([&] { return client->streaming(); }, 20s)) << name << " got no picture";
        return client;
    }

    // The first session, which may control: the recorder starts once the capture
    // process has nudged the pointer for its new capturer.
    std::unique_ptr<DesktopClient> connect_controller(const std::vector<std::string>& permissions) {
        auto client = connect("ann", permissions);
        recorder_.emplace(xvfb_.name(), width, height);
        // An empty round whose result is dropped, run before the first recording that a test
        // compares.
        record(*client, [] {});
        return client;
    }

    // What the display saw of `act`, with `by` typing the sentinel after it.
    std::vector<std::string> record(DesktopClient& by, const std::function<void()>& act) {
        // The sentinel travels through the same session as the events of `act`, so it comes after
        // them. `by` must therefore hold the control permission, or its F12 would not reach the
        // display.
        return recorder_->record(act, [&](bool press) {
            by.send(key("F12", press ? Direction::Down : Direction::Up));
            by.run_for(200ms);
        });
    }

    // Asks the display itself through an independent X client, so the agent's own view of the
    // clipboard is not what gets checked. nullopt means the run failed; an empty string means it
    // succeeded and printed nothing.
    std::optional<std::string> xclip_out() {
        const auto out = scratch_ / "out";
        // exec replaces the shell with xclip, leaving a single process, and the redirection
        // truncates the output of the call before.
        const std::string command = "exec /usr/bin/xclip -o -selection clipboard > " + out.string();
        if (!test::run_x_program("sh", xvfb_.name(), {"-c", command})) return std::nullopt;
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Declared first and so destroyed last: the agent and the recorder, which both use this
    // display, are gone before it is.
    test::XvfbDisplay xvfb_{test::XvfbDisplay::Options{.width = width, .height = height, .arguments = {}}};
    test::ScratchDir scratch_;
    std::optional<test::ServedAgent> agent_;
    std::optional<test::XEventRecorder> recorder_;
};

TEST_F(RemoteControl, PointerAndKeysOfAControllingSessionReachTheDisplay) {
    auto ann = connect_controller({"control"});
    // The expected list is exact, so stray events fail too. The scroll of 120 arrives as one press
    // and release of button 5, the X way of reporting a wheel step down, and KeyA as key 38, which
    // is evdev code 30 plus the X offset of 8.
    EXPECT_EQ(record(*ann,
                     [&] {
                         ann->send(move(100, 50));
                         ann->send(button(MouseButton::Left, Direction::Down));
                         ann->send(button(MouseButton::Left, Direction::Up));
                         ann->send(pointer(100, 50, MouseEventType{MouseEventType::Scroll{0, 120}}));
                         ann->send(key("KeyA", Direction::Down));
                         ann->send(key("KeyA", Direction::Up));
                     }),
              (std::vector<std::string>{"motion 100,50", "press button 1", "release button 1", "press button 5",
                                        "release button 5", "press key 38", "release key 38"}));
}

TEST_F(RemoteControl, ASessionWithoutControlCannotInject) {
    auto ann = connect_controller({"control"});
    // Bob has a streaming session with another permission, so what stops his input is the lack of
    // control and not the lack of a connection.
    auto bob = connect("bob", {"clipboard"});
    bob->send(move(7, 7));
    bob->send(button(MouseButton::Right, Direction::Down));
    bob->send(key("KeyB", Direction::Down));
    // Gives bob's events time to travel before ann's move is recorded; the record may then hold
    // her motion alone.
    bob->run_for(300ms);
    EXPECT_EQ(record(*ann, [&] { ann->send(move(20, 30)); }), std::vector<std::string>{"motion 20,30"});
}

TEST_F(RemoteControl, ClipboardTravelsOnlyForSessionsAllowedAndOnlyToTheOneThatAsked) {
    // The three sessions cover the combinations: ann has both permissions, bob only the clipboard,
    // carol only control.
    auto ann = connect_controller({"control", "clipboard"});
    auto bob = connect("bob", {"clipboard"});
    auto carol = connect("carol", {"control"});

    ann->send(ClientEvent{ClientEvent::WriteClipboard{{"from ann"}}});
    ann->run_for(200ms);
    // The write passes through the service and the capture process, so the display is polled until
    // it shows the text.
    EXPECT_TRUE(test::eventually(5s, [&] { return xclip_out() == "from ann"; })) << xclip_out().value_or("(none)");
    carol->send(ClientEvent{ClientEvent::WriteClipboard{{"from carol"}}});
    // A refused write gives no signal to wait for, hence a fixed time before looking.
    carol->run_for(300ms);
    EXPECT_EQ(xclip_out(), "from ann") << "a session without clipboard permission wrote it";

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // xclip opens the file.
    std::ofstream(scratch_ / "in") << "from xclip";
    const std::vector<std::string> xclip_in{"-selection", "clipboard", "-i", (scratch_ / "in").string()};
    ASSERT_TRUE(test::run_x_program("xclip", xvfb_.name(), xclip_in));
    // Fatal, because the reads below rely on it. The text differs from ann's, so an answer with it
    // must come from the display and not from her earlier write.
    ASSERT_TRUE(test::eventually(5s, [&] { return xclip_out() == "from xclip"; }));

    // Carol asks before ann does, so a wrongly given answer has the whole of ann's exchange to
    // show up in.
    carol->send(ClientEvent{ClientEvent::ReadClipboard{}});
    carol->run_for(200ms);
    ann->send(ClientEvent{ClientEvent::ReadClipboard{}});
    EXPECT_TRUE(ann->run_until([&] { return !clipboard_texts(*ann).empty(); }, 5s));
    EXPECT_EQ(clipboard_texts(*ann), std::vector<std::string>{"from xclip"});
    bob->run_for(300ms);
    carol->run_for(300ms);
    EXPECT_EQ(clipboard_texts(*bob), std::vector<std::string>{}) << "the answer went to a session that did not ask";
    EXPECT_EQ(clipboard_texts(*carol), std::vector<std::string>{}) << "a session without clipboard permission read it";

    // Bob's list was empty until now, so its one entry answers this request. It also shows that he
    // was able to read, and that his earlier silence came from not having asked.
    bob->send(ClientEvent{ClientEvent::ReadClipboard{}});
    EXPECT_TRUE(bob->run_until([&] { return !clipboard_texts(*bob).empty(); }, 5s));
    EXPECT_EQ(clipboard_texts(*bob), std::vector<std::string>{"from xclip"});
}

}  // namespace
}  // namespace tarnwick
