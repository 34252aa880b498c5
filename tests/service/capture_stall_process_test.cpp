// The built agent while its capture process stops reading: a process that is stopped
// (SIGSTOP) during a flood of pointer moves must cost the service nothing but that
// process, which is replaced; the control API answers throughout and SIGTERM still
// ends the service in order.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "served_agent.h"
#include "xvfb_display.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::DesktopClient;
using ::testing::Contains;

// The capture processes the agent started: its children running "run".
std::vector<pid_t> capture_processes(pid_t agent) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": the command may hold spaces, the last ')' ends it.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != agent) continue;
        if (state == 'Z') continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (arguments.ends_with(std::string("\0run\0", 5))) found.push_back(std::stoi(name));
    }
    return found;
}

ClientEvent move(std::uint32_t x, std::uint32_t y) {
    return ClientEvent{InputEvent{InputEvent::Mouse{x, y, MouseEventType{MouseEventType::Move{}}}}};
}

TEST(CaptureStall, AStoppedCaptureProcessUnderAPointerFloodNeverHoldsUpTheService) {
    test::XvfbDisplay xvfb{test::XvfbDisplay::Options{.width = 320, .height = 240, .arguments = {}}};
    ASSERT_TRUE(xvfb.running());
    ::unsetenv("XAUTHORITY");
    test::ServedAgent agent({"DISPLAY=" + xvfb.name()});

    DesktopClient ann(agent.start_session("ann", {"control"}));
    ASSERT_TRUE(ann.run_until([&] { return ann.streaming(); }, 20s));
    const auto first = capture_processes(agent.pid());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(::kill(first[0], SIGSTOP), 0);

    // 20 s of 1,000 moves a second, with a start request every second.
    auto slowest = 0ms;
    int answered = 0;
    const auto stop_at = std::chrono::steady_clock::now() + 20s;
    auto next_probe = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; std::chrono::steady_clock::now() < stop_at; ++i) {
        for (int n = 0; n < 10; ++n) ann.send(move(i % 300, n));
        ann.run_for(10ms);
        if (std::chrono::steady_clock::now() < next_probe) continue;
        next_probe += 1s;
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(agent.start_session("probe", {})) << "POST /start went unanswered";
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
        ++answered;
    }
    std::printf("start requests answered while stopped: %d, slowest %lld ms\n", answered,
                static_cast<long long>(slowest.count()));
    // Ended at the deadline while still stopped: a hung process never comes back to life.
    EXPECT_TRUE(test::eventually(5s, [&] { return ::kill(first[0], 0) != 0 && errno == ESRCH; }))
        << "the stopped capture process was not ended";
    ::kill(first[0], SIGCONT);  // should it have been left

    // Video comes back for a newcomer, from a capture process that replaced the stopped one.
    DesktopClient bob(agent.start_session("bob", {}));
    EXPECT_TRUE(bob.run_until([&] { return bob.streaming(); }, 20s)) << test::read_all(agent.log());
    EXPECT_TRUE(test::eventually(10s, [&] {
        const auto now = capture_processes(agent.pid());
        return now.size() == 1 && now[0] != first[0];
    })) << "the stopped capture process was not replaced";

    const auto status = agent.stop(10s);
    EXPECT_EQ(test::describe(status), "exit 0") << test::read_all(agent.log());
    const auto records = test::records(agent.log());
    EXPECT_THAT(records, Contains("[WARN] The capture process has not read for 10000 ms; replacing it"));
    EXPECT_THAT(records, Contains("[INFO] Ended capture process " + std::to_string(first[0])));
    EXPECT_THAT(records, Contains("[INFO] Service stopped"));
}

}  // namespace
}  // namespace tarnwick
