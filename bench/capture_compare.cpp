// Our capturer (grab, convert, encode at a 30 Hz tick) beside ffmpeg's x11grab with
// libx264 and the same encoder options, on one private 1920x1080 Xvfb: first while
// capture_compare_scroller scrolls text over the whole screen at every step, then on the
// still screen it leaves. Each program runs as a process of its own, one after the
// other on the same display and content; both report their progress (ticks, encoded
// frames, bytes) through a pipe, ffmpeg with -progress. After a warm-up the figures are
// taken over a fixed number of ticks: CPU time of all the process's threads (from
// /proc/<pid>/task/*/schedstat), resident memory (/proc/<pid>/status), bytes encoded,
// and the X server's CPU time over the same span.
//
//   capture_compare [--frames N] [--warmup N] [--still-warmup N] [--rounds R]
//                   [--scroll-rate HZ] [--ffmpeg PATH]
//
// With --breakdown it measures instead, in its own process and on the scrolling screen
// only, where our time goes: the CPU time of all threads in the desktop read, the
// conversion and the encoder per frame. `--x264 NAME=VALUE` (repeatable) adds encoder
// options there, to try what they change.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/capturer.h"
#include "capture/h264_encoder.h"
#include "capture/yuv_converter.h"
#include "core/logging.h"
#include "platform/linux/x11_desktop_source.h"
#include "bench_process.h"
#include "xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::test::XvfbDisplay;
using tarnwick::bench::cpu_ns;
using tarnwick::bench::Process;
using tarnwick::bench::spawn;
using tarnwick::bench::status_kib;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int bitrate = 2500;
constexpr auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 30));

struct Options {
    int frames = 300;
    int warmup = 60;
    // Long enough for our encoder to converge on the still screen.
    int still_warmup = 210;
    int rounds = 1;
    double scroll_rate = 60;
    std::string ffmpeg = "ffmpeg";
    bool breakdown = false;
    std::vector<std::pair<std::string, std::string>> x264_options;
};

// Blocks of "key=value" lines ending with a "progress=..." line, as ffmpeg's -progress
// writes them.
class ProgressReader {
public:
    explicit ProgressReader(int fd) : fd_(fd) {}
    ~ProgressReader() { ::close(fd_); }

    // The next complete block, or nothing when none came within `bound` or the writer
    // closed its end.
    std::optional<std::map<std::string, std::string>> next(std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            if (auto block = take_block()) return block;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const auto got = ::read(fd_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    std::optional<std::map<std::string, std::string>> take_block() {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end == std::string::npos) return std::nullopt;
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            const auto key = line.substr(0, equals);
            pending_[key] = line.substr(equals + 1);
            if (key == "progress") return std::exchange(pending_, {});
        }
    }

    int fd_;
    std::string buffer_;
    std::map<std::string, std::string> pending_;
};

// Our capturer in a forked process, paced at 30 ticks a second, asking for the pointer
// shape and position after every capture as the capture process does. Reports each tick.
[[noreturn]] void run_our_capturer(const std::string& display, int progress_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const char* target : {"tarnwick::capture", "tarnwick::x264", "tarnwick::platform"})
        tarnwick::logging::logger(target)->set_level(spdlog::level::warn);
    auto source = tarnwick::platform::X11DesktopSource::open(display);
    if (!source) {
        std::fprintf(stderr, "%s\n", source.error().to_string().c_str());
        ::_exit(1);
    }
    auto capturer = tarnwick::capture::Capturer::create(
        std::move(*source), {tarnwick::Codec::H264, tarnwick::ColorSpace::Yuv420, tarnwick::Preset::Normal, bitrate});
    if (!capturer) {
        std::fprintf(stderr, "%s\n", capturer.error().to_string().c_str());
        ::_exit(1);
    }
    auto& c = **capturer;
    std::uint64_t frames = 0;
    auto next = Clock::now();
    for (std::uint64_t ticks = 1;; ++ticks) {
        next += tick;
        // A tick that came too late is not made up for with a burst.
        if (Clock::now() > next + tick) next = Clock::now();
        std::this_thread::sleep_until(next);
        auto frame = c.capture(false);
        if (!frame) {
            std::fprintf(stderr, "%s\n", frame.error().to_string().c_str());
            ::_exit(1);
        }
        if (*frame) ++frames;
        (void)c.get_cursor_shape();
        (void)c.get_cursor_position();
        const auto report =
            fmt::format("tick={}\nframe={}\ntotal_size={}\nprogress=continue\n", ticks, frames, c.encoded_bytes());
        if (::write(progress_fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(0);
    }
}

Process start_our_capturer(const std::string& display, int progress_fd) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) run_our_capturer(display, progress_fd);
    return Process(pid);
}

Process start_ffmpeg(const Options& options, const std::string& display, int progress_fd) {
    const auto rate = std::to_string(bitrate);
    return spawn({options.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-progress", "pipe:1",
                  "-stats_period", "0.1", "-f", "x11grab", "-framerate", "30", "-video_size",
                  fmt::format("{}x{}", width, height), "-i", display, "-c:v", "libx264", "-preset", "veryfast",
                  "-tune", "zerolatency", "-profile:v", "main", "-pix_fmt", "nv12", "-x264-params",
                  fmt::format("repeat-headers=1:annexb=1:bitrate={0}:vbv-bufsize={0}:vbv-maxrate={0}:bframes=0:"
                              "b-adapt=0:rc-lookahead=0:intra-refresh=1:mbtree=0:deblock=-3,-3:colormatrix=bt709",
                              rate),
                  "-f", "h264", "-y", "/dev/null"},
                 progress_fd);
}

struct Sample {
    Clock::time_point wall;
    std::uint64_t cpu_ns = 0;
    std::uint64_t server_ns = 0;
    long ticks = 0;
    long frames = 0;
    long bytes = 0;
};

// What one measured span gives.
struct Figures {
    long ticks = 0;
    long frames = 0;  // encoded
    // CPU ms per encoded frame, CPU % of one core, the X server's % of one core, kbit/s
    // of the stream, resident MiB, peak resident MiB.
    std::array<double, 6> values{};
};

enum class Program { ours, ffmpeg };

// Starts `program`, lets `warmup` ticks pass, then measures over `count` ticks.
std::optional<Figures> measure(Program program, const Options& options, const XvfbDisplay& display, int warmup,
                               int count) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    ProgressReader reader(ends[0]);
    Process process = program == Program::ours ? start_our_capturer(display.name(), ends[1])
                                               : start_ffmpeg(options, display.name(), ends[1]);
    ::close(ends[1]);

    auto sample = [&](const std::map<std::string, std::string>& block) {
        auto number = [&](const char* key) {
            const auto it = block.find(key);
            return it == block.end() ? 0L : std::atol(it->second.c_str());
        };
        Sample s;
        s.wall = Clock::now();
        s.cpu_ns = cpu_ns(process.pid());
        s.server_ns = cpu_ns(display.pid());
        s.frames = number("frame");
        s.ticks = block.contains("tick") ? number("tick") : s.frames;
        s.bytes = number("total_size");
        return s;
    };

    std::optional<Sample> first;
    for (;;) {
        const auto block = reader.next(10s);
        if (!block) {
            std::fprintf(stderr, "%s stopped reporting\n", program == Program::ours ? "our capturer" : "ffmpeg");
            return std::nullopt;
        }
        const Sample now = sample(*block);
        if (!first) {
            if (now.ticks >= warmup) first = now;
            continue;
        }
        if (now.ticks - first->ticks < count) continue;
        Figures f;
        f.ticks = now.ticks - first->ticks;
        f.frames = now.frames - first->frames;
        const double seconds = std::chrono::duration<double>(now.wall - first->wall).count();
        const double cpu_ms = static_cast<double>(now.cpu_ns - first->cpu_ns) * 1e-6;
        f.values = {
            f.frames > 0 ? cpu_ms / static_cast<double>(f.frames) : 0,
            cpu_ms / seconds / 10,
            static_cast<double>(now.server_ns - first->server_ns) * 1e-6 / seconds / 10,
            static_cast<double>(now.bytes - first->bytes) * 8 / (static_cast<double>(f.ticks) / 30) / 1000,
            static_cast<double>(status_kib(process.pid(), "VmRSS")) / 1024,
            static_cast<double>(status_kib(process.pid(), "VmHWM")) / 1024,
        };
        return f;
    }
}

void print_header() {
    std::printf("%-9s %-8s %6s %6s %12s %9s %9s %9s %9s %9s\n", "screen", "program", "ticks", "frames",
                "cpu ms/frame", "cpu %core", "xvfb %", "kbit/s", "rss MiB", "peak MiB");
}

void print_row(const char* screen, const char* program, const Figures& f) {
    const auto& v = f.values;
    std::printf("%-9s %-8s %6ld %6ld %12.2f %9.2f %9.2f %9.0f %9.1f %9.1f\n", screen, program, f.ticks, f.frames,
                v[0], v[1], v[2], v[3], v[4], v[5]);
}

void print_ratio(const char* screen, const Figures& ours, const Figures& ffmpeg) {
    std::array<double, 6> r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = ffmpeg.values[i] > 0 ? ours.values[i] / ffmpeg.values[i] : 0;
    std::printf("%-9s %-8s %6s %6s %12.3f %9.3f %9.3f %9.3f %9.3f %9.3f\n", screen, "ratio", "", "", r[0], r[1], r[2],
                r[3], r[4], r[5]);
}

// Each figure's median over the rounds.
Figures median(const std::vector<Figures>& rounds) {
    Figures m = rounds.front();
    auto middle = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::vector<double> column;
    for (const Figures& f : rounds) column.push_back(static_cast<double>(f.frames));
    m.frames = static_cast<long>(middle(column));
    for (std::size_t i = 0; i < m.values.size(); ++i) {
        column.clear();
        for (const Figures& f : rounds) column.push_back(f.values[i]);
        m.values[i] = middle(column);
    }
    return m;
}

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The capturer's steps one by one, each timed, with the encoder options of the
// capturer and those given on the command line.
int breakdown(const Options& options, const XvfbDisplay& display) {
    using namespace tarnwick;
    for (const char* target : {"tarnwick::capture", "tarnwick::x264", "tarnwick::platform"})
        logging::logger(target)->set_level(spdlog::level::warn);
    auto source = platform::X11DesktopSource::open(display.name());
    const EncoderSettings settings{Codec::H264, ColorSpace::Yuv420, Preset::Normal, bitrate};
    auto params = capture::encoder_params(width, height, settings);
    if (!source || !params) return 1;
    for (const auto& [name, value] : options.x264_options) {
        if (!params->parse(name.c_str(), value.c_str())) {
            std::fprintf(stderr, "x264 refuses %s=%s\n", name.c_str(), value.c_str());
            return 1;
        }
    }
    auto encoder = x264::Encoder::open(*params);
    auto converter = capture::YuvConverter::create(width, height, settings.color_space);
    if (!encoder || !converter) return 1;

    struct Stage {
        const char* name;
        double cpu = 0, wall = 0;
    };
    Stage stages[] = {{"desktop read"}, {"conversion"}, {"encoder"}};
    double total_cpu = 0;
    long frames = 0;
    auto next = Clock::now();
    for (int ticks = 1; ticks <= options.warmup + options.frames; ++ticks) {
        next += tick;
        if (Clock::now() > next + tick) next = Clock::now();
        std::this_thread::sleep_until(next);
        const bool counted = ticks > options.warmup;
        const double tick_start = process_cpu_seconds();
        auto timed = [&](Stage& stage, auto step) {
            const double cpu = process_cpu_seconds();
            const auto wall = Clock::now();
            auto result = step();
            if (counted) {
                stage.cpu += process_cpu_seconds() - cpu;
                stage.wall += std::chrono::duration<double>(Clock::now() - wall).count();
            }
            return result;
        };
        auto frame = timed(stages[0], [&] { return source->get()->next_frame(); });
        if (!frame) return 1;
        auto yuv = timed(stages[1], [&] { return converter->convert(frame->image); });
        if (!yuv) return 1;
        auto encoded = timed(stages[2], [&] {
            std::array<x264::PlaneSlice, 2> slices{{{yuv->planes[0].data, yuv->planes[0].stride},
                                                    {yuv->planes[1].data, yuv->planes[1].stride}}};
            auto picture = x264::Picture::from_planes(X264_CSP_NV12, slices);
            picture->raw().i_pts = ticks;
            return encoder->encode(*picture);
        });
        if (!encoded) return 1;
        if (counted) {
            total_cpu += process_cpu_seconds() - tick_start;
            frames += frame->updated ? 1 : 0;
        }
    }
    std::printf("%ld ticks, %ld with a changed screen; per tick:\n", static_cast<long>(options.frames), frames);
    for (const Stage& stage : stages)
        std::printf("  %-13s cpu %6.2f ms   wall %6.2f ms\n", stage.name, stage.cpu * 1e3 / options.frames,
                    stage.wall * 1e3 / options.frames);
    std::printf("  %-13s cpu %6.2f ms\n", "whole tick", total_cpu * 1e3 / options.frames);
    return 0;
}

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--frames N] [--warmup N] [--still-warmup N] [--rounds R] [--scroll-rate HZ] "
                 "[--ffmpeg PATH] [--breakdown [--x264 NAME=VALUE]...]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--breakdown") {
            options.breakdown = true;
            continue;
        }
        if (i + 1 >= argc) return usage(argv[0]);
        const char* value = argv[++i];
        if (name == "--frames")
            options.frames = std::atoi(value);
        else if (name == "--warmup")
            options.warmup = std::atoi(value);
        else if (name == "--still-warmup")
            options.still_warmup = std::atoi(value);
        else if (name == "--rounds")
            options.rounds = std::atoi(value);
        else if (name == "--scroll-rate")
            options.scroll_rate = std::atof(value);
        else if (name == "--ffmpeg")
            options.ffmpeg = value;
        else if (const std::string option = value; name == "--x264" && option.find('=') != std::string::npos)
            options.x264_options.emplace_back(option.substr(0, option.find('=')), option.substr(option.find('=') + 1));
        else
            return usage(argv[0]);
    }
    ::signal(SIGPIPE, SIG_IGN);

    XvfbDisplay display({.width = width, .height = height, .arguments = {}});
    if (!display.running()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    const auto scroller = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "capture_compare_scroller";
    if (options.breakdown) {
        Process scrolling = spawn({scroller.string(), display.name(), fmt::format("{}", options.scroll_rate)});
        std::this_thread::sleep_for(500ms);
        return breakdown(options, display);
    }
    std::printf("Xvfb %s %dx%d; %d ticks measured after %d (scrolling) or %d (still) ticks of warm-up; "
                "scrolling at %.0f steps/s\n",
                display.name().c_str(), width, height, options.frames, options.warmup, options.still_warmup,
                options.scroll_rate);
    print_header();
    // Per screen and program, every round's figures.
    std::map<std::string, std::vector<Figures>> all;
    auto report = [&](const char* screen, const Figures& ours, const Figures& ffmpeg) {
        print_row(screen, "ours", ours);
        print_row(screen, "ffmpeg", ffmpeg);
        print_ratio(screen, ours, ffmpeg);
        all[std::string(screen) + " ours"].push_back(ours);
        all[std::string(screen) + " ffmpeg"].push_back(ffmpeg);
        std::fflush(stdout);
    };
    for (int round = 0; round < options.rounds; ++round) {
        // Which program goes first alternates, so that neither always meets the
        // machine in the same state.
        auto both = [&](int warmup_ours) -> std::optional<std::pair<Figures, Figures>> {
            std::optional<Figures> ours, ffmpeg;
            if (round % 2 == 0) ours = measure(Program::ours, options, display, warmup_ours, options.frames);
            ffmpeg = measure(Program::ffmpeg, options, display, options.warmup, options.frames);
            if (round % 2 == 1) ours = measure(Program::ours, options, display, warmup_ours, options.frames);
            if (!ours || !ffmpeg) return std::nullopt;
            return std::pair{*ours, *ffmpeg};
        };
        Process scrolling = spawn({scroller.string(), display.name(), fmt::format("{}", options.scroll_rate)});
        std::this_thread::sleep_for(500ms);
        if (!scrolling.running()) {
            std::fprintf(stderr, "the scroller did not start\n");
            return 1;
        }
        const auto changing = both(options.warmup);
        scrolling.stop();
        if (!changing) return 1;
        report("scrolling", changing->first, changing->second);
        const auto still = both(options.still_warmup);
        if (!still) return 1;
        report("still", still->first, still->second);
    }
    if (options.rounds > 1) {
        std::printf("median of %d rounds:\n", options.rounds);
        for (const char* screen : {"scrolling", "still"}) {
            const Figures ours = median(all[std::string(screen) + " ours"]);
            const Figures ffmpeg = median(all[std::string(screen) + " ffmpeg"]);
            print_row(screen, "ours", ours);
            print_row(screen, "ffmpeg", ffmpeg);
            print_ratio(screen, ours, ffmpeg);
        }
    }
    return 0;
}
