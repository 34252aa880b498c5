#pragma once

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include "core/channel.h"

namespace tarnwick {

// A one-way request to stop, safe to make from any thread, that tasks can wait for.
class StopSource {
public:
    explicit StopSource(boost::asio::any_io_executor executor) : executor_(executor), channel_(std::move(executor), 1) {}

    void request_stop() { channel_.close(); }
    bool stop_requested() const { return !channel_.is_open(); }

    // Completes without error once a stop has been requested (at once if it was), or with
    // operation_aborted when cancelled.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [this](auto handler) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto executor = boost::asio::get_associated_executor(handler, executor_);
                channel_.async_receive(boost::asio::bind_cancellation_slot(
                    slot, boost::asio::bind_executor(
                              executor, [handler = std::move(handler)](boost::system::error_code ec,
                                                                       std::optional<std::monostate>) mutable {
                                  std::move(handler)(ec);
                              })));
            },
            token);
    }

private:
    boost::asio::any_io_executor executor_;
    // Nobody ever sends: closing it is the stop request and ends every wait.
    BoundedChannel<std::monostate> channel_;
};

}  // namespace tarnwick
