#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tarnwick {

// A one-way request to stop, safe to make from any thread, that tasks can wait for.
class StopSource {
public:
    explicit StopSource(boost::asio::any_io_executor executor) : channel_(std::move(executor), 0) {}

    void request_stop() { channel_.close(); }
    bool stop_requested() const { return !channel_.is_open(); }

    // Completes (with an error code) once a stop has been requested.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return channel_.async_receive(std::forward<CompletionToken>(token));
    }

private:
    // Nobody ever sends: closing it is the stop request and wakes every waiter.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tarnwick
