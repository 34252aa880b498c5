#pragma once

// An unbounded queue between the test's thread and the server's tasks whose receive
// may be abandoned (cancelled) without losing an item or a later push, which Boost
// 1.81's buffered channels do not guarantee.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/doorbell.h"

namespace tarnwick::testing {

template <typename T>
class AsyncQueue {
public:
    explicit AsyncQueue(boost::asio::any_io_executor executor) : doorbell_(std::move(executor)) {}

    // Ignored once closed.
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            items_.push_back(std::move(item));
        }
        doorbell_.ring();
    }

    // Whatever was not received yet is dropped: a closed queue gives nothing more.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
        }
        doorbell_.ring();
    }

    bool is_open() const {
        std::lock_guard lock(mutex_);
        return !closed_;
    }

    struct Received {
        std::optional<T> item;   // none once closed
        bool cancelled = false;  // the wait was abandoned; nothing was taken
    };

    // One receiver at a time.
    boost::asio::awaitable<Received> receive() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return Received{};
                if (!items_.empty()) {
                    Received received{std::move(items_.front()), false};
                    items_.pop_front();
                    co_return received;
                }
            }
            auto [ec] = co_await doorbell_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return Received{std::nullopt, true};
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    Doorbell doorbell_;
};

}  // namespace tarnwick::testing
