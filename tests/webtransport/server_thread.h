#pragma once

// A streaming server under test on an io_context thread of its own, driven from the
// test thread. Every wait is bounded, so that a task that never completes fails the test
// instead of hanging it.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "streaming/remote_desktop_server.h"

namespace tarnwick::testing {

class ServerThread {
public:
    explicit ServerThread(std::chrono::milliseconds bound) : bound_(bound) {}
    ~ServerThread() { join(); }

    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts `task` on the thread; its result, once the future is ready.
    template <typename T>
    std::future<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, in_optional(std::move(task)), boost::asio::use_future);
    }

    // Runs `task` on the thread and waits for it.
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto future = spawn(std::move(task));
        return std::move(*wait(future));
    }
    void run(boost::asio::awaitable<void> task) {
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        wait(future);
    }

    // Starts the server, whose start() runs until it is stopped.
    void start(RemoteDesktopServer& server, std::shared_ptr<ServerEventChannel> events) {
        started_ = boost::asio::co_spawn(io_, server.start(std::move(events)), boost::asio::use_future);
    }
    bool start_returned() { return !started_.valid() || started_.wait_for(bound_) == std::future_status::ready; }

    // A fixture's teardown: stops the server, checks that start() returned, and ends
    // the thread before the fixture's other members go.
    void stop(RemoteDesktopServer& server) {
        try {
            run(server.stop());
        } catch (const std::exception&) {
            ADD_FAILURE() << "stop did not complete";
        }
        EXPECT_TRUE(start_returned()) << "start returns after stop";
        join();
    }

private:
    // use_future wants a default-constructible result, which Result<T> is not.
    template <typename T>
    static boost::asio::awaitable<std::optional<T>> in_optional(boost::asio::awaitable<T> task) {
        co_return co_await std::move(task);
    }

    template <typename T>
    T wait(std::future<T>& future) {
        if (future.wait_for(bound_) != std::future_status::ready) throw std::runtime_error("operation did not complete");
        return future.get();
    }

    void join() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::chrono::milliseconds bound_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::future<void> started_;
    std::thread thread_{[this] { io_.run(); }};
};

}  // namespace tarnwick::testing
