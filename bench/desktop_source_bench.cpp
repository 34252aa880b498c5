// What one next_frame call of the X11 desktop source costs on a 1920x1080 Xvfb: on a still
// screen (events and a pointer query, no read) and when the whole screen changed before
// each call (a full read). "Time" is this thread's CPU time inside next_frame; the
// counter xvfb_cpu_us is the server's CPU time per call over the same spans.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/linux/x11_desktop_source.h"
#include "xvfb_display.h"

namespace {

using tarnwick::platform::X11DesktopSource;
using tarnwick::test::XClient;
using tarnwick::test::XvfbDisplay;

constexpr int width = 1920;
constexpr int height = 1080;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The server's main thread time on CPU, in seconds.
double server_cpu_seconds(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    return nanoseconds * 1e-9;
}

void run(benchmark::State& state, bool change_every_call) {
    XvfbDisplay display({.width = width, .height = height, .arguments = {}});
    XClient client(display.name());
    auto source = X11DesktopSource::open(display.name());
    if (!display.running() || !client.connected() || !source) {
        state.SkipWithError("no X display");
        return;
    }
    auto& desktop = **source;
    (void)desktop.next_frame();
    double server_seconds = 0;
    std::uint32_t colour = 0x204060;
    for (auto _ : state) {
        if (change_every_call) {
            colour ^= 0xffffff;
            client.fill(0, 0, width, height, colour);
        }
        const double server_before = server_cpu_seconds(display.pid());
        const double before = thread_cpu_seconds();
        auto frame = desktop.next_frame();
        const double spent = thread_cpu_seconds() - before;
        server_seconds += server_cpu_seconds(display.pid()) - server_before;
        if (!frame) {
            state.SkipWithError(frame.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(frame->image.pixels.data());
        state.SetIterationTime(spent);
    }
    state.counters["xvfb_cpu_us"] = benchmark::Counter(server_seconds * 1e6 / static_cast<double>(state.iterations()));
    state.counters["reads"] = static_cast<double>(desktop.image_reads());
}

void BM_NextFrameStillScreen(benchmark::State& state) { run(state, false); }
void BM_NextFrameFullScreenChange(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_NextFrameStillScreen)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NextFrameFullScreenChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
