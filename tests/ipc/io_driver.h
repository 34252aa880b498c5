#pragma once

// Running coroutines on a test's own io_context.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::test {

// Runs `io` until `done` holds or `bound` has passed; true if it held.
template <typename Predicate>
bool drive_until(boost::asio::io_context& io, Predicate done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& value) {
    auto result = co_await std::move(task);
    value.emplace(std::move(result));
}

// Runs `task` to its end (within `bound`) and returns its value; a fault or the bound
// running out throws.
template <typename T>
T complete(boost::asio::io_context& io, boost::asio::awaitable<T> task,
           std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    std::optional<T> value;
    std::exception_ptr fault;
    bool finished = false;
    boost::asio::co_spawn(io, store_result(std::move(task), value), [&](std::exception_ptr error) {
        fault = error;
        finished = true;
    });
    if (!drive_until(io, [&] { return finished; }, bound)) throw std::runtime_error("the task did not finish in time");
    if (fault) std::rethrow_exception(fault);
    return std::move(*value);
}

// complete() for a task without a value.
inline void complete(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    std::exception_ptr fault;
    bool finished = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
        fault = error;
        finished = true;
    });
    if (!drive_until(io, [&] { return finished; }, bound)) throw std::runtime_error("the task did not finish in time");
    if (fault) std::rethrow_exception(fault);
}

}  // namespace tarnwick::test
