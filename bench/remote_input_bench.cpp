// Pointer input at a steady rate from one WebTransport session of the built agent
// (service and capture process) to a private Xvfb, with a part of the screen animated
// so that the capture process encodes a frame every tick. Reports the capture
// process's CPU time, how long a move takes from the client's send to the X server's
// delivery (read by a recorder window in this process, on the same clock), and the
// frames per second the client received, without and with the input.
//
//   build/bench/remote_input_bench [--rate 1000] [--seconds 10]
//
// It binds the control API's fixed port, as the service does: one at a time.

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "served_agent.h"
#include "x_event_recorder.h"
#include "xvfb_display.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int width = 1280;
constexpr int height = 720;

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The agent's capture process: another process running the agent's executable.
std::optional<pid_t> capture_process(const test::ServedAgent& agent) {
    const fs::path executable = agent.directory() / "agent" / "tarnwick";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) != executable) continue;
        const pid_t pid = std::stoi(name);
        if (pid != agent.pid()) return pid;
    }
    return std::nullopt;
}

std::size_t video_frames(const test::DesktopClient& client) {
    return static_cast<std::size_t>(std::ranges::count_if(client.events(), [](const DesktopEvent& event) {
        return std::holds_alternative<DesktopEvent::VideoFrame>(event.value);
    }));
}

// Drives the client until `end`, sending a pointer move every `period` when `moves` is
// given (their send times are appended to it).
void drive(test::DesktopClient& client, Clock::time_point end, std::chrono::nanoseconds period,
           std::vector<Clock::time_point>* moves) {
    auto& quic = client.transport().quic();
    auto next = Clock::now();
    while (Clock::now() < end) {
        auto now = Clock::now();
        while (moves && next <= now) {
            const auto i = static_cast<std::uint32_t>(moves->size());
            const InputEvent move{InputEvent::Mouse{10 + i % 1000, 10 + (i / 1000) % 600, MouseEventType{MouseEventType::Move{}}}};
            moves->push_back(Clock::now());
            client.send(ClientEvent{move});
            next += period;
        }
        quic.flush();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (moves) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
        if (const auto expiry = quic.until_expiry()) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*expiry));
        }
        pollfd readable{.fd = quic.native_handle(), .events = POLLIN, .revents = 0};
        ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        quic.receive_and_expire();
    }
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int rate = 1000;
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rate") rate = std::atoi(argv[i + 1]);
        if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
    }
    test::XvfbDisplay xvfb(test::XvfbDisplay::Options{.width = width, .height = height, .arguments = {}});
    if (!xvfb.running()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::unsetenv("XAUTHORITY");
    test::ServedAgent agent({"DISPLAY=" + xvfb.name()});
    test::DesktopClient client(agent.start_session("ann", {"control"}));
    if (!client.run_until([&] { return client.streaming(); }, 20s)) {
        std::fprintf(stderr, "no picture came\n");
        return 1;
    }
    const auto capture = capture_process(agent);
    if (!capture) {
        std::fprintf(stderr, "no capture process\n");
        return 1;
    }

    // A square changing colour 60 times a second in a corner: a new picture every tick.
    std::atomic<bool> animating{true};
    std::thread animator([&] {
        test::XClient x(xvfb.name());
        for (std::uint32_t i = 0; animating; ++i) {
            x.fill(width - 200, height - 200, 200, 200, (i * 0x102030) & 0xFFFFFF);
            std::this_thread::sleep_for(16ms);
        }
    });

    // The recorder reads in a thread of its own, so that its timestamps are when the
    // events arrived, not when the driving loop got round to them.
    // It leaves the animated corner uncovered; the moves stay inside it.
    test::XEventRecorder recorder(xvfb.name(), 1040, 640);
    std::atomic<bool> recording{true};
    std::vector<test::XEventRecorder::Event> seen;
    std::thread reader([&] {
        while (recording) {
            if (auto event = recorder.next(Clock::now() + 100ms)) seen.push_back(std::move(*event));
        }
    });

    const auto warmup_end = Clock::now() + 2s;
    drive(client, warmup_end, 0ns, nullptr);

    // Still input: the frame rate to compare with.
    const auto idle_frames = video_frames(client);
    const double idle_cpu = cpu_seconds(*capture);
    const double idle_service_cpu = cpu_seconds(agent.pid());
    const auto idle_start = Clock::now();
    drive(client, idle_start + std::chrono::seconds(seconds), 0ns, nullptr);
    const double idle_elapsed = std::chrono::duration<double>(Clock::now() - idle_start).count();
    const double idle_fps = static_cast<double>(video_frames(client) - idle_frames) / idle_elapsed;
    const double idle_share = (cpu_seconds(*capture) - idle_cpu) / idle_elapsed;
    const double idle_service_share = (cpu_seconds(agent.pid()) - idle_service_cpu) / idle_elapsed;

    const auto busy_frames = video_frames(client);
    const double busy_cpu = cpu_seconds(*capture);
    const double service_cpu = cpu_seconds(agent.pid());
    std::vector<Clock::time_point> sent;
    const auto busy_start = Clock::now();
    drive(client, busy_start + std::chrono::seconds(seconds), std::chrono::nanoseconds(1'000'000'000 / rate), &sent);
    const double busy_elapsed = std::chrono::duration<double>(Clock::now() - busy_start).count();
    const double busy_fps = static_cast<double>(video_frames(client) - busy_frames) / busy_elapsed;
    const double busy_share = (cpu_seconds(*capture) - busy_cpu) / busy_elapsed;
    const double service_share = (cpu_seconds(agent.pid()) - service_cpu) / busy_elapsed;
    // The last moves still on their way.
    drive(client, Clock::now() + 1s, 0ns, nullptr);
    recording = false;
    reader.join();
    animating = false;
    animator.join();

    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto x = 10 + i % 1000;
        const auto y = 10 + (i / 1000) % 600;
        index["motion " + std::to_string(x) + "," + std::to_string(y)] = i;
    }
    std::vector<double> latency_ms;
    for (const auto& event : seen) {
        const auto found = index.find(event.what);
        if (found == index.end()) continue;
        latency_ms.push_back(std::chrono::duration<double, std::milli>(event.seen - sent[found->second]).count());
        index.erase(found);
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("without input: %.1f frames/s, capture process CPU %.1f%% of a core, service %.1f%%\n", idle_fps,
                idle_share * 100, idle_service_share * 100);
    std::printf("with %d moves/s for %d s: %.1f frames/s, capture process CPU %.1f%% of a core, service %.1f%%\n",
                rate, seconds, busy_fps, busy_share * 100, service_share * 100);
    std::printf("moves sent %zu, seen by the X server %zu; send to delivery: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                sent.size(), latency_ms.size(), percentile(latency_ms, 0.5), percentile(latency_ms, 0.99),
                percentile(latency_ms, 1.0));
    return 0;
}
