// WebRTC sessions in a row against the WebRTC server, each answered and then ended (no
// browser connects): the process's threads, descriptors and resident memory after the
// first ten and then every so often, to show whether anything stays behind per session.
// The offers carry Chromium's mDNS-named host candidate, as real ones do.
//
//   webrtc_sessions [--sessions 1000] [--every 100]
//
// Uses UDP ports 30001-30100 like the service.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_options.h"
#include "chromium_offer.h"
#include "webrtc/webrtc_server.h"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;

struct Usage {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    double rss_mib = 0;
};

Usage usage_now() {
    const auto count = [](const char* dir) {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    };
    Usage usage{count("/proc/self/task"), count("/proc/self/fd"), 0};
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) usage.rss_mib = std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return usage;
}

// Whether the server answered (its Result is not what use_future can carry).
asio::awaitable<bool> answered(WebRTCServer& server, std::uint64_t id, const ConnectionRequest& request) {
    auto reply = co_await server.add_peer(id, request);
    co_return reply.has_value();
}

[[noreturn]] void usage_error(const char* problem) {
    std::fprintf(stderr, "webrtc_sessions: %s\nusage: webrtc_sessions [--sessions N] [--every N]\n", problem);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 1000;
    int every = 100;
    for (const auto& [name, value] : bench::option_pairs(argc, argv, usage_error)) {
        if (name == "--sessions") sessions = std::stoi(value);
        else if (name == "--every") every = std::stoi(value);
        else usage_error(("unknown option " + name).c_str());
    }
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    WebRTCServer server(io.get_executor());
    auto events = std::make_shared<ServerEventChannel>(io.get_executor(), ServerEventChannel::unbounded);
    auto serving = asio::co_spawn(io, server.start(events), asio::use_future);

    ConnectionRequest request;
    request.protocol.value = ConnectionRequestProtocol::WebRTC{testing::chromium_offer_with_named_candidate()};
    request.settings.overlay_address = "127.0.0.1";
    request.settings.username = "bench";
    int failed = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= sessions; ++i) {
        const auto id = static_cast<std::uint64_t>(i);
        const bool reply = asio::co_spawn(io, answered(server, id, request), asio::use_future).get();
        if (!reply) ++failed;
        asio::co_spawn(io, server.disconnect_peer(id), asio::use_future).get();
        if (reply) asio::co_spawn(io, events->receive(), asio::use_future).get();
        if (i == 10 || i % every == 0 || i == sessions) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const Usage usage = usage_now();
            std::printf("after %4d sessions: %3zu threads, %3zu descriptors, %6.1f MiB resident (%.0f s, %d refused)\n",
                        i, usage.threads, usage.descriptors, usage.rss_mib,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), failed);
            std::fflush(stdout);
        }
    }
    asio::co_spawn(io, server.stop(), asio::use_future).get();
    serving.get();
    work.reset();
    runner.join();
    return failed == 0 ? 0 : 1;
}
