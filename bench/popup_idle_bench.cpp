// What the connected-users window costs a capture process while nothing changes: this
// process's CPU time and resident memory over an idle span without the window, then with
// it shown (two rows) on a private 1920x1080 Xvfb, and how long `run` took to have it.
// Usage: popup_idle_bench [seconds per span, default 20]

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "popup/connected_users_popup.h"
#include "scratch_dir.h"
#include "xvfb_display.h"

namespace {

using namespace std::chrono_literals;

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Share of one core used over `span`.
double idle_share(std::chrono::seconds span) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(span);
    return (process_cpu_seconds() - before) / static_cast<double>(span.count());
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 20);
    tarnwick::test::XvfbDisplay xvfb({.width = 1920, .height = 1080, .arguments = {}});
    if (!xvfb.running()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    tarnwick::test::ScratchDir runtime;
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    boost::asio::io_context io;

    const long rss_without = resident_kib();
    const double without = idle_share(span);

    const auto start = std::chrono::steady_clock::now();
    auto popup = tarnwick::popup::ConnectedUsersWindow::run(io.get_executor());
    const auto started = std::chrono::steady_clock::now() - start;
    if (!popup) {
        std::fprintf(stderr, "the window did not start: %s\n", popup.error().to_string().c_str());
        return 1;
    }
    (*popup)->show_sessions({{1, "Ann Ashdown"}, {2, "bob"}});
    std::this_thread::sleep_for(2s);  // placed, shown and drawn
    const long rss_with = resident_kib();
    const double with = idle_share(span);
    (*popup)->stop();

    std::printf("run took %.0f ms\n", std::chrono::duration<double, std::milli>(started).count());
    std::printf("idle CPU over %lld s: without window %.3f %% of a core, with window %.3f %% (difference %.3f %%)\n",
                static_cast<long long>(span.count()), without * 100, with * 100, (with - without) * 100);
    std::printf("resident memory: without window %ld KiB, with window %ld KiB (added %ld KiB)\n", rss_without,
                rss_with, rss_with - rss_without);
    return 0;
}
