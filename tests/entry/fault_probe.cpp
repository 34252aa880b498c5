// Runs the real process entry with a service body that commits one kind of fatal fault
// away from the main thread, so that tests can watch how the whole process ends.
//
//   tarnwick_fault_probe thread-panic | thread-throw | coroutine-throw | two-panics

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/sinks/sink.h>

#include "core/logging.h"
#include "core/panic.h"
#include "core/spawn.h"
#include "entry.h"

namespace {

// Placed after the log file, it holds back a thread that has just written an error
// record until a second one has been written too, or a short while has passed. Two
// overlapping panics then both reach the file, whatever the scheduler does, unless the
// panic policy keeps the second one out.
class OverlapGate final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        if (msg.level < spdlog::level::err) return;
        std::unique_lock lock(mutex_);
        ++arrived_;
        arrived_changed_.notify_all();
        arrived_changed_.wait_for(lock, std::chrono::milliseconds(300), [this] { return arrived_ >= 2; });
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::mutex mutex_;
    std::condition_variable arrived_changed_;
    int arrived_ = 0;
};

void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads) thread.join();
}

void commit_fault(std::string_view fault) {
    std::vector<std::thread> threads;
    if (fault == "thread-panic") {
        threads.emplace_back([] { tarnwick::panic("probe: thread panic"); });
    } else if (fault == "thread-throw") {
        threads.emplace_back([] { throw std::runtime_error("probe: thread throw"); });
    } else if (fault == "coroutine-throw") {
        boost::asio::io_context runtime(2);
        boost::asio::co_spawn(
            runtime,
            []() -> boost::asio::awaitable<void> {
                throw std::runtime_error("probe: coroutine throw");
                co_return;
            },
            tarnwick::rethrow_fault);
        for (int i = 0; i < 2; ++i) threads.emplace_back([&runtime] { runtime.run(); });
        join_all(threads);
        return;
    } else if (fault == "two-panics") {
        // No other thread logs yet, so the sink list may still change.
        auto& sinks = tarnwick::logging::logger("tarnwick")->sinks();
        sinks.push_back(std::make_shared<OverlapGate>());
        static std::latch start(2);
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([] {
                start.arrive_and_wait();
                tarnwick::panic("probe: twin panic");
            });
        }
    } else {
        std::fprintf(stderr, "fault_probe: unknown fault\n");
        return;
    }
    join_all(threads);
}

}  // namespace

int main(int argc, char** argv) {
    // process_main hands the body no arguments; the fault travels in the capture.
    const std::string_view fault = argc > 1 ? argv[1] : "";
    return tarnwick::process_main(
        argc, argv,
        tarnwick::ModeBodies{
            [fault](tarnwick::platform::ServiceHost&) { commit_fault(fault); },
            []() -> boost::asio::awaitable<tarnwick::Result<void>> { co_return tarnwick::Result<void>{}; },
        });
}
