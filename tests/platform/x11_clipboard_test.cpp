#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "platform/clipboard.h"
#include "platform/linux/x11_clipboard.h"
#include "scratch_dir.h"
#include "xvfb_display.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Over the largest single request of the server (256 KiB), so it travels in pieces;
// each line ends in `u_umlaut`, which differs between UTF-8 and Latin-1.
std::string large_text(const std::string& u_umlaut = "\xC3\xBC") {
    std::string text;
    for (int i = 0; i < 140'000; ++i) text += "line " + std::to_string(i) + " " + u_umlaut + "\n";
    return text;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The capture loop stand-in: the clipboard on an io_context run by a thread of its own,
// every call made on that thread.
class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.running());
        auto clipboard = open_x11_clipboard(io_.get_executor(), display_.name());
        ASSERT_TRUE(clipboard) << clipboard.error();
        clipboard_ = std::move(*clipboard);
        thread_ = std::thread([this] { io_.run(); });
        auto atom = std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)>(
            xcb_intern_atom_reply(x_.connection(), xcb_intern_atom(x_.connection(), 0, 9, "CLIPBOARD"), nullptr),
            &std::free);
        ASSERT_TRUE(atom);
        clipboard_atom_ = atom->atom;
    }

    void TearDown() override {
        if (thread_.joinable()) {
            on_loop([this] { clipboard_.reset(); });
            work_.reset();
            io_.stop();
            thread_.join();
        }
    }

    void on_loop(std::function<void()> act) {
        std::promise<void> done;
        asio::post(io_, [&] {
            act();
            done.set_value();
        });
        done.get_future().get();
    }

    std::optional<std::string> read() {
        return asio::co_spawn(
                   io_, [this]() -> asio::awaitable<std::optional<std::string>> { co_return co_await clipboard_->read_text(); },
                   asio::use_future)
            .get();
    }

    void write(std::string text) { on_loop([&] { clipboard_->write_text(std::move(text)); }); }

    xcb_window_t owner() {
        auto reply = std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)>(
            xcb_get_selection_owner_reply(x_.connection(), xcb_get_selection_owner(x_.connection(), clipboard_atom_),
                                          nullptr),
            &std::free);
        return reply ? reply->owner : XCB_NONE;
    }

    // Starts `xclip -i` on `bytes` and waits until it has taken the clipboard (it serves
    // it from a background process of its own, which ends with the display).
    void xclip_in(const std::string& bytes, const std::vector<std::string>& options = {}) {
        const auto before = owner();
        write_file(scratch_ / "in", bytes);
        std::vector<std::string> arguments{"-selection", "clipboard"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {"-i", (scratch_ / "in").string()});
        ASSERT_TRUE(test::run_x_program("xclip", display_.name(), arguments));
        ASSERT_TRUE(test::eventually(5000ms, [&] { return owner() != before && owner() != XCB_NONE; }));
    }

    // What `xclip -o -t target` prints, nothing when it fails.
    std::optional<std::string> xclip_out(const std::string& target) {
        const auto out = scratch_ / "out";
        const std::string command = "exec /usr/bin/xclip -o -selection clipboard -t " + target + " > " + out.string();
        if (!test::run_x_program("sh", display_.name(), {"-c", command})) return std::nullopt;
        return read_file(out);
    }

    test::XvfbDisplay display_;
    test::XClient x_{display_.name()};
    test::ScratchDir scratch_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::unique_ptr<Clipboard> clipboard_;
    std::thread thread_;
    xcb_atom_t clipboard_atom_ = XCB_NONE;
};

TEST_F(ClipboardTest, WrittenTextIsServedToOtherPrograms) {
    struct Case {
        std::string text;
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"hello", "UTF8_STRING", "hello"},
        {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "UTF8_STRING", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "TEXT", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
        // Latin-1 for older programs; what it lacks becomes '?'.
        {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "STRING", "gr\xFC\xDF ?"},
        {"x", "TARGETS", "TARGETS\nUTF8_STRING\nTEXT\nSTRING\n"},
        {"", "UTF8_STRING", ""},
        {large_text(), "UTF8_STRING", large_text()},
        {large_text(), "STRING", large_text("\xFC")},
    };
    for (const auto& c : cases) {
        write(c.text);
        const auto out = xclip_out(c.target);
        ASSERT_TRUE(out) << c.target;
        EXPECT_TRUE(*out == c.expected) << c.target << ": " << out->size() << " bytes, " << c.expected.size()
                                        << " expected";
    }
}

TEST_F(ClipboardTest, ReadsTheTextOfAnotherProgram) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"ascii", "hello", "hello"},
        {"non-ASCII", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"in pieces", large_text(), large_text()},
        {"cut at NUL", std::string("before\0after", 12), "before"},
        {"invalid UTF-8 replaced", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    };
    // The first program takes the clipboard from this one.
    write("ours");
    for (const auto& c : cases) {
        xclip_in(c.bytes);
        const auto text = read();
        ASSERT_TRUE(text) << c.name;
        EXPECT_TRUE(*text == c.expected) << c.name << ": " << text->size() << " bytes";
    }
}

TEST_F(ClipboardTest, NoTextNoReply) {
    EXPECT_EQ(read(), std::nullopt) << "no owner";
    xclip_in("\x89PNG not really", {"-t", "image/png"});
    EXPECT_EQ(read(), std::nullopt) << "a bitmap only";
    // Taken back from a program that only had a bitmap.
    write("mine");
    EXPECT_EQ(read(), "mine");
}

TEST_F(ClipboardTest, AnOwnerThatNeverAnswersTimesOutWhileTheLoopRuns) {
    // The test's own client owns the clipboard and never reads its requests.
    const auto window = xcb_generate_id(x_.connection());
    xcb_create_window(x_.connection(), XCB_COPY_FROM_PARENT, window, x_.root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(x_.connection(), window, clipboard_atom_, XCB_CURRENT_TIME);
    x_.sync();
    ASSERT_EQ(owner(), window);

    std::atomic<int> ticks{0};
    asio::steady_timer ticker(io_);
    std::function<void()> tick = [&] {
        ticker.expires_after(10ms);
        ticker.async_wait([&](const boost::system::error_code& error) {
            if (error) return;
            ++ticks;
            tick();
        });
    };
    on_loop(tick);
    EXPECT_EQ(read(), std::nullopt);
    on_loop([&] { ticker.cancel(); });
    EXPECT_GT(ticks.load(), 0) << "the loop ran other work during the read";
}

TEST_F(ClipboardTest, WorksAgainOnARestartedDisplay) {
    write("kept");
    ASSERT_TRUE(display_.restart());
    // The first use finds the connection lost and connects again; the text held here is
    // offered on the new server.
    EXPECT_EQ(read(), "kept");
    EXPECT_EQ(xclip_out("UTF8_STRING"), "kept");
    write("written after");
    EXPECT_EQ(xclip_out("UTF8_STRING"), "written after");
    // (The fixture's own client went with the old server: the new owner shows in the text.)
    write_file(scratch_ / "in", "theirs");
    ASSERT_TRUE(test::run_x_program("xclip", display_.name(), {"-selection", "clipboard", "-i", (scratch_ / "in").string()}));
    EXPECT_TRUE(test::eventually(5000ms, [&] { return read() == "theirs"; }));
}

}  // namespace
}  // namespace tarnwick::platform
