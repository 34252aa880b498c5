#pragma once

// Bounded queues between components. Only components that talk through queues include
// this header: it brings in Asio.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

// A multi-producer queue with a fixed capacity. A sender that finds it full waits for
// room; nothing is dropped. Safe to use from any thread.
template <typename T>
class BoundedChannel {
public:
    BoundedChannel(boost::asio::any_io_executor executor, std::size_t capacity)
        : channel_(std::move(executor), capacity) {}

    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Waits for room, then enqueues. False when the channel was closed.
    boost::asio::awaitable<bool> send(T value) {
        // Named, not a temporary in the co_await expression: g++ 12 mishandles the
        // lifetime of non-trivial temporaries that span a suspension.
        std::optional<T> slot(std::move(value));
        auto result = co_await channel_.async_send(boost::system::error_code{}, std::move(slot),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !std::get<0>(result);
    }

    // Enqueues only if there is room now. On false the value is left untouched.
    bool try_send(T& value) {
        std::optional<T> slot(std::move(value));
        if (channel_.try_send(boost::system::error_code{}, std::move(slot))) return true;
        value = std::move(*slot);
        return false;
    }

    // The next value, or nothing once the channel is closed. Like async_receive, not to
    // be cancelled while it waits (no `||` race with it).
    boost::asio::awaitable<std::optional<T>> receive() {
        auto result = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto& value = std::get<1>(result);
        if (std::get<0>(result) || !value) co_return std::nullopt;
        co_return std::move(value);
    }

    // The raw receive operation: completes with (error, value); the value is empty on
    // error. Do not cancel it while it waits (as the losing branches of a parallel group
    // are): Asio 1.26 then leaves the channel without its buffer, so senders block.
    template <typename CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return channel_.async_receive(std::forward<CompletionToken>(token));
    }

    // A value if one is queued now; nothing if none is (or the channel is closed).
    std::optional<T> try_receive() {
        std::optional<T> out;
        channel_.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
            if (!ec) out = std::move(value);
        });
        return out;
    }

    // Asio's close() completes only waiting receivers; a sender waiting for room would wait
    // forever. Cancelling first completes those senders (their send() returns false). It
    // must come before close(): once closed, cancel() no longer tells senders from receivers.
    void close() {
        channel_.cancel();
        channel_.close();
    }
    bool is_open() const { return channel_.is_open(); }

private:
    // Held as optional so that payloads need no default constructor, which Asio wants
    // for the value it hands to a cancelled receiver.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> channel_;
};

template <typename T>
class OneShotReceiver;

// The sending half of a one-shot reply channel. Dropping it unsent tells the receiver
// that no reply will come.
template <typename T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) noexcept = default;
    ~OneShotSender() {
        if (channel_) channel_->close();
    }

    // Delivers the reply. False when the receiver has gone away; the reply is dropped.
    bool send(T value) {
        auto channel = std::move(channel_);
        if (!channel) return false;
        return channel->try_send(value);
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot(boost::asio::any_io_executor);
    explicit OneShotSender(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<BoundedChannel<T>> channel_;
};

template <typename T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    ~OneShotReceiver() {
        if (channel_) channel_->close();
    }

    // The reply, or nothing if the sender was dropped without sending.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto channel = std::move(channel_);
        if (!channel) co_return std::nullopt;
        auto value = co_await channel->receive();
        channel->close();
        co_return value;
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot(boost::asio::any_io_executor);
    explicit OneShotReceiver(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<BoundedChannel<T>> channel_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(boost::asio::any_io_executor executor) {
    auto channel = std::make_shared<BoundedChannel<T>>(std::move(executor), 1);
    return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

}  // namespace tarnwick
