// The whole agent at work: a copy of the built agent in service mode captures a private
// 1920x1080 Xvfb (it finds no logind session, so it takes the display in its DISPLAY)
// for one WebTransport client, first while capture_compare_scroller scrolls text over
// the whole screen, then on the still screen it leaves. The client gets its token from
// the control API (/start, with a client certificate from the build's development CA,
// through curl) and counts the video frames and their bytes. After a warm-up, over a
// fixed span, it reports per process (service, capture process) the CPU time of all
// threads (from /proc/<pid>/task/*/schedstat) as a share of one core and per delivered
// frame, resident and peak resident memory, and the frames per second and bit rate the
// client received, beside Xvfb's share.
//
// The agent binds TCP and UDP 30000: nothing else may use the port while it runs.
//
//   e2e_capture_bench [--seconds S] [--warmup S] [--still-warmup S] [--scroll-rate HZ]
//                     [--agent PATH] [--ca-dir DIR] [--issue PATH] [--keep-log]

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "bench_process.h"
#include "protocol/desktop_event.h"
#include "quic_test_client.h"
#include "xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::bench::cpu_ns;
using tarnwick::bench::Process;
using tarnwick::bench::spawn;
using tarnwick::bench::status_kib;
using tarnwick::test::XvfbDisplay;
using tarnwick::webtransport::quictest::WebTransportTestClient;
namespace fs = std::filesystem;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr unsigned short port = 30000;

struct Options {
    double seconds = 10;
    double warmup = 3;
    // Long enough for the encoder to converge on the still screen (as capture_compare).
    double still_warmup = 7;
    double scroll_rate = 60;
    fs::path agent;
    fs::path ca_dir;
    fs::path issue = TARNWICK_SOURCE_DIR "/scripts/issue-client-cert";
    bool keep_log = false;
};

// A scratch directory, removed with what is in it when the object goes.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "tarnwick-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What the command prints, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
    if (::pclose(pipe) != 0) return std::nullopt;
    return text;
}

// The other process running `executable`: the capture process the service launched.
std::optional<pid_t> process_running(const fs::path& executable, pid_t except) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        if (pid == except) continue;
        std::error_code link_error;
        if (fs::read_symlink(entry.path() / "exe", link_error) == executable) return pid;
    }
    return std::nullopt;
}

// Counts of the client's session, and the span's figures.
struct Received {
    std::uint64_t frames = 0;
    std::uint64_t key_frames = 0;
    std::uint64_t video_bytes = 0;
    std::uint64_t messages = 0;
};

struct Sample {
    Clock::time_point wall;
    std::uint64_t service_ns = 0;
    std::uint64_t capture_ns = 0;
    std::uint64_t xvfb_ns = 0;
    Received received;
};

struct Pids {
    pid_t service, capture, xvfb;
};

Sample sample(const Pids& pids, const Received& received) {
    return {Clock::now(), cpu_ns(pids.service), cpu_ns(pids.capture), cpu_ns(pids.xvfb), received};
}

void print_header() {
    std::printf("%-9s %-8s %9s %12s %9s %9s   %7s %9s %8s\n", "screen", "process", "cpu %core", "cpu ms/frame",
                "rss MiB", "peak MiB", "fps", "kbit/s", "xvfb %");
}

void report(const char* screen, const Pids& pids, const Sample& first, const Sample& last) {
    const double seconds = std::chrono::duration<double>(last.wall - first.wall).count();
    const auto frames = last.received.frames - first.received.frames;
    const double fps = static_cast<double>(frames) / seconds;
    const double kbit = static_cast<double>(last.received.video_bytes - first.received.video_bytes) * 8 / seconds / 1000;
    const double xvfb = static_cast<double>(last.xvfb_ns - first.xvfb_ns) * 1e-7 / seconds;
    auto row = [&](const char* name, std::uint64_t from, std::uint64_t to, long rss_kib, long peak_kib) {
        const double cpu_ms = static_cast<double>(to - from) * 1e-6;
        std::printf("%-9s %-8s %9.2f %12.2f %9.1f %9.1f   %7.2f %9.0f %8.2f\n", screen, name, cpu_ms / seconds / 10,
                    frames > 0 ? cpu_ms / static_cast<double>(frames) : 0.0, static_cast<double>(rss_kib) / 1024,
                    static_cast<double>(peak_kib) / 1024, fps, kbit, xvfb);
    };
    const long service_rss = status_kib(pids.service, "VmRSS"), service_peak = status_kib(pids.service, "VmHWM");
    const long capture_rss = status_kib(pids.capture, "VmRSS"), capture_peak = status_kib(pids.capture, "VmHWM");
    row("service", first.service_ns, last.service_ns, service_rss, service_peak);
    row("capture", first.capture_ns, last.capture_ns, capture_rss, capture_peak);
    row("both", first.service_ns + first.capture_ns, last.service_ns + last.capture_ns, service_rss + capture_rss,
        service_peak + capture_peak);
    std::printf("%-9s %.1f s, %llu frames (%llu key), %llu messages\n", screen, seconds,
                static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(last.received.key_frames - first.received.key_frames),
                static_cast<unsigned long long>(last.received.messages - first.received.messages));
    std::fflush(stdout);
}

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--seconds S] [--warmup S] [--still-warmup S] [--scroll-rate HZ] [--agent PATH] "
                 "[--ca-dir DIR] [--issue PATH] [--keep-log]\n",
                 program);
    return 2;
}

int run(const Options& options) {
    XvfbDisplay display({.width = width, .height = height, .arguments = {}});
    if (!display.running()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    const auto scroller = fs::read_symlink("/proc/self/exe").parent_path() / "capture_compare_scroller";
    Process scrolling = spawn({scroller.string(), display.name(), fmt::format("{}", options.scroll_rate)});

    ScratchDir scratch;
    const fs::path agent = scratch.path() / "tarnwick";
    fs::copy_file(options.agent, agent);
    const auto cert = (scratch.path() / "client.pem").string(), key = (scratch.path() / "client.key").string();
    if (!output_of(fmt::format("'{}' --ca-dir '{}' 0a1b.tarnwick '{}' '{}'", options.issue.string(),
                               options.ca_dir.string(), cert, key))) {
        std::fprintf(stderr, "cannot issue a client certificate\n");
        return 1;
    }
    // The agent captures the display in its DISPLAY when there is no logind session.
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::unsetenv("XAUTHORITY");
    if (::getuid() != 0) ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    Process service = spawn({agent.string()});
    auto api = [&](const std::string& arguments) {
        return output_of(fmt::format("curl --silent --fail --insecure --max-time 10 --cert '{}' --key '{}' {}", cert,
                                     key, arguments));
    };
    auto dump_log = [&] {
        std::ifstream log(scratch.path() / "tarnwick.log");
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    };
    bool answering = false;
    for (int i = 0; i < 150 && !answering && service.running(); ++i) {
        answering = api(fmt::format("--output /dev/null https://127.0.0.1:{}/status", port)).has_value();
        if (!answering) std::this_thread::sleep_for(100ms);
    }
    if (!answering) {
        std::fprintf(stderr, "the control API did not answer (is port %u in use?)\n", port);
        dump_log();
        return 1;
    }
    const auto reply = api(
        fmt::format("-H 'Content-Type: application/json' --data "
                    "'{{\"protocol\":{{\"type\":\"webtransport\"}},\"settings\":{{\"overlay_address\":\"127.0.0.1\","
                    "\"username\":\"bench\",\"permissions\":[\"control\"]}}}}' https://127.0.0.1:{}/start",
                    port));
    std::smatch token;
    static const std::regex token_field(R"re("token":"([A-Za-z0-9_-]+)")re");
    if (!reply || !std::regex_search(*reply, token, token_field)) {
        std::fprintf(stderr, "/start failed: %s\n", reply.value_or("no answer").c_str());
        return 1;
    }

    Received received;
    WebTransportTestClient client(
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    if (!client.open_session()) {
        std::fprintf(stderr, "no WebTransport session\n");
        return 1;
    }
    client.set_frame_handler([&](std::span<const std::uint8_t> payload) {
        ++received.messages;
        auto event = tarnwick::DesktopEvent::from_cbor_bytes(payload);
        if (!event) return;
        if (const auto* video = std::get_if<tarnwick::DesktopEvent::VideoFrame>(&event->value)) {
            ++received.frames;
            received.key_frames += video->keyframe ? 1 : 0;
            received.video_bytes += video->data.size();
        }
    });
    client.send_token(token[1].str());
    client.open_control();
    if (!client.run_until([&] { return received.frames > 0; }, 20s)) {
        std::fprintf(stderr, "no video frame arrived\n");
        dump_log();
        return 1;
    }
    const auto capture = process_running(agent, service.pid());
    if (!capture) {
        std::fprintf(stderr, "no capture process\n");
        return 1;
    }
    const Pids pids{service.pid(), *capture, display.pid()};

    // Lets the session run for `span`; false when it ended.
    auto keep_up = [&](double span) {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(span));
        client.run_until([&] { return Clock::now() >= until; }, std::chrono::milliseconds(static_cast<long>(span * 1000) + 5000));
        if (client.connection_closed() || client.control_ended()) {
            std::fprintf(stderr, "the session ended\n");
            dump_log();
            return false;
        }
        return true;
    };
    auto measure = [&](const char* screen, double warmup) {
        if (!keep_up(warmup)) return false;
        const Sample first = sample(pids, received);
        if (!keep_up(options.seconds)) return false;
        report(screen, pids, first, sample(pids, received));
        return true;
    };

    std::printf("Xvfb %s %dx%d; one WebTransport client; %.0f s measured after %.0f s (scrolling) or %.0f s "
                "(still) of warm-up; scrolling at %.0f steps/s\n",
                display.name().c_str(), width, height, options.seconds, options.warmup, options.still_warmup,
                options.scroll_rate);
    print_header();
    if (!measure("scrolling", options.warmup)) return 1;
    scrolling.stop();
    if (!measure("still", options.still_warmup)) return 1;

    const int status = service.stop(10s);
    // The capture process ends once it sees the pipe closed, a moment after the service.
    for (int i = 0; i < 50 && process_running(agent, -1); ++i) std::this_thread::sleep_for(100ms);
    if (const auto left = process_running(agent, -1)) {
        std::fprintf(stderr, "the capture process outlived the service by 5 s; killing it\n");
        ::kill(*left, SIGKILL);
    }
    if (options.keep_log) dump_log();
    if (status != 0) {
        std::fprintf(stderr, "the agent did not stop cleanly (wait status %d)\n", status);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    options.agent = build / "tarnwick";
    options.ca_dir = build / "dev-ca";
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--keep-log") {
            options.keep_log = true;
            continue;
        }
        if (i + 1 >= argc) return usage(argv[0]);
        const char* value = argv[++i];
        if (name == "--seconds")
            options.seconds = std::atof(value);
        else if (name == "--warmup")
            options.warmup = std::atof(value);
        else if (name == "--still-warmup")
            options.still_warmup = std::atof(value);
        else if (name == "--scroll-rate")
            options.scroll_rate = std::atof(value);
        else if (name == "--agent")
            options.agent = value;
        else if (name == "--ca-dir")
            options.ca_dir = value;
        else if (name == "--issue")
            options.issue = value;
        else
            return usage(argv[0]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
