#pragma once

// Bounded queues between components, and one-shot replies built on them. Only components
// that talk through queues include this header: it brings in Asio.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

// A multi-producer queue with a fixed capacity: a sender that finds it full waits for
// room, nothing is dropped. Senders, receivers and close() may be on any thread.
//
// Ours rather than Asio's channel because a wait here may be abandoned (the loser of a
// `||` race or a parallel group) without losing anything: a waiter that was handed an
// item or room only takes it when its completion runs on its own executor, and a
// cancellation that came first leaves everything in place. For `||`, which discards the
// loser's result, race from a strand: the loser is then cancelled before it can run.
template <typename T>
class BoundedChannel {
public:
    // For test doubles whose producers must never wait.
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    BoundedChannel(boost::asio::any_io_executor executor, std::size_t capacity)
        : core_(std::make_shared<Core>(std::move(executor), capacity)) {}

    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Waits for room, then enqueues. False when the channel is closed or the wait was
    // cancelled; the value was not enqueued then.
    boost::asio::awaitable<bool> send(T value) {
        auto [ec, sent] = co_await async_send(std::move(value), boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec && sent;
    }

    // Enqueues only if there is room now. On false the value is left untouched.
    bool try_send(T& value) {
        std::lock_guard lock(core_->mutex);
        if (!core_->has_room_locked()) return false;
        core_->items.push_back(std::move(value));
        core_->wake_locked();
        return true;
    }

    // Completes with (no error, the next value), or (no error, nothing) once the channel
    // is closed and drained; with (operation_aborted, nothing) when cancelled, having
    // taken nothing. Completes through the handler's associated executor, never inside
    // this call or inside another thread's send, close or cancellation.
    template <typename CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, ReceiveSignature>(
            [core = core_](auto handler) { core->start(std::make_shared<Receiver>(), std::move(handler)); }, token);
    }

    // The next value, or nothing once the channel is closed and drained (or when the
    // wait is cancelled).
    boost::asio::awaitable<std::optional<T>> receive() {
        auto [ec, value] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return std::move(value);
    }

    // A value if one is queued now and not already promised to a waiting receiver.
    std::optional<T> try_receive() {
        std::lock_guard lock(core_->mutex);
        if (core_->items.size() <= core_->receivers_signalled) return std::nullopt;
        std::optional<T> value(std::move(core_->items.front()));
        core_->items.pop_front();
        core_->wake_locked();
        return value;
    }

    // Later sends fail and waiting senders are released (false); receivers still get
    // what is queued, then nothing.
    void close() {
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
        core_->wake_locked();
    }

    bool is_open() const {
        std::lock_guard lock(core_->mutex);
        return !core_->closed;
    }

private:
    using ReceiveSignature = void(boost::system::error_code, std::optional<T>);
    using SendSignature = void(boost::system::error_code, bool);

    template <typename Signature>
    struct Waiter {
        // Optional since Boost 1.81's any_completion_handler cannot be move-assigned.
        std::optional<boost::asio::any_completion_handler<Signature>> handler;
        boost::asio::cancellation_slot slot;
        // The handler's executor, kept busy while the handler waits here.
        boost::asio::any_completion_executor executor;
        bool signalled = false;  // out of the wait list: its completion is on its way
        bool cancelled = false;
    };
    struct Receiver : Waiter<ReceiveSignature> {};
    struct Sender : Waiter<SendSignature> {
        std::optional<T> value;
    };

    struct Core : std::enable_shared_from_this<Core> {
        Core(boost::asio::any_io_executor executor, std::size_t capacity)
            : executor(std::move(executor)), capacity(capacity) {}

        // Room not already promised to a waiting sender.
        bool has_room_locked() const { return !closed && items.size() + senders_signalled < capacity; }

        template <typename Op, typename Handler>
        void start(std::shared_ptr<Op> op, Handler handler) {
            op->slot = boost::asio::get_associated_cancellation_slot(handler);
            op->executor = boost::asio::prefer(boost::asio::get_associated_executor(handler, executor),
                                               boost::asio::execution::outstanding_work.tracked);
            op->handler.emplace(std::move(handler));
            std::lock_guard lock(mutex);
            if (op->slot.is_connected()) {
                op->slot.assign([weak_core = this->weak_from_this(),
                                 weak_op = std::weak_ptr<Op>(op)](boost::asio::cancellation_type) {
                    auto core = weak_core.lock();
                    auto cancelled = weak_op.lock();
                    if (core && cancelled) core->cancel(cancelled);
                });
            }
            waiting(*op).push_back(std::move(op));
            wake_locked();
        }

        // Hands each queued item (all of them once closed) to one waiting receiver, and
        // each free place to one waiting sender.
        void wake_locked() {
            while (!receivers.empty() && (closed || items.size() > receivers_signalled)) {
                signal_locked(receivers.front());
                receivers.pop_front();
            }
            while (!senders.empty() && (closed || items.size() + senders_signalled < capacity)) {
                signal_locked(senders.front());
                senders.pop_front();
            }
        }

        template <typename Op>
        void signal_locked(std::shared_ptr<Op> op) {
            op->signalled = true;
            ++signalled(*op);
            // Posted to the channel's executor, which never runs it inline, and from there
            // dispatched to the handler's, where the outcome is decided.
            auto finish = [core = this->shared_from_this(), op] { core->finish(*op); };
            boost::asio::post(executor, boost::asio::bind_executor(op->executor, std::move(finish)));
        }

        template <typename Op>
        void cancel(const std::shared_ptr<Op>& op) {
            std::lock_guard lock(mutex);
            op->cancelled = true;
            if (op->signalled) return;  // its completion will see the flag
            auto& list = waiting(*op);
            if (auto found = std::find(list.begin(), list.end(), op); found != list.end()) list.erase(found);
            signal_locked(op);
        }

        void finish(Receiver& receiver) {
            boost::system::error_code ec;
            std::optional<T> value;
            {
                std::lock_guard lock(mutex);
                --receivers_signalled;
                if (receiver.cancelled) {
                    ec = boost::asio::error::operation_aborted;
                } else if (!items.empty()) {
                    value.emplace(std::move(items.front()));
                    items.pop_front();
                }
                wake_locked();
            }
            complete(receiver, ec, std::move(value));
        }

        void finish(Sender& sender) {
            boost::system::error_code ec;
            bool sent = false;
            {
                std::lock_guard lock(mutex);
                --senders_signalled;
                if (sender.cancelled) {
                    ec = boost::asio::error::operation_aborted;
                } else if (!closed) {
                    items.push_back(std::move(*sender.value));
                    sent = true;
                }
                wake_locked();
            }
            sender.value.reset();
            complete(sender, ec, sent);
        }

        template <typename Op, typename... Args>
        static void complete(Op& op, Args&&... args) {
            op.slot.clear();
            auto handler = std::move(*op.handler);
            op.handler.reset();
            op.executor = nullptr;
            std::move(handler)(std::forward<Args>(args)...);
        }

        std::deque<std::shared_ptr<Receiver>>& waiting(Receiver&) { return receivers; }
        std::deque<std::shared_ptr<Sender>>& waiting(Sender&) { return senders; }
        std::size_t& signalled(Receiver&) { return receivers_signalled; }
        std::size_t& signalled(Sender&) { return senders_signalled; }

        std::mutex mutex;
        const boost::asio::any_io_executor executor;
        const std::size_t capacity;
        std::deque<T> items;
        bool closed = false;
        std::deque<std::shared_ptr<Receiver>> receivers;
        std::deque<std::shared_ptr<Sender>> senders;
        std::size_t receivers_signalled = 0;
        std::size_t senders_signalled = 0;
    };

    template <typename CompletionToken>
    auto async_send(T&& value, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, SendSignature>(
            [core = core_](auto handler, auto&& sent) {
                auto sender = std::make_shared<Sender>();
                sender->value.emplace(std::move(sent));
                core->start(std::move(sender), std::move(handler));
            },
            token, std::move(value));
    }

    std::shared_ptr<Core> core_;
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
