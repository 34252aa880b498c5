#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace tarnwick {

// A ring that is kept until somebody waits for it; one waiter at a time, rings from any
// thread. A cancelled wait loses nothing: the next ring is kept for the next wait.
// Boost 1.81's buffered channels cannot serve here, since cancelling a waiting receive
// leaves such a channel unbuffered and later rings are then dropped.
class Doorbell {
public:
    explicit Doorbell(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

    void ring() { state_->ring(); }

    // Completes without error once rung (at once when a ring is kept), or with
    // operation_aborted when cancelled.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [state = state_](auto handler) { state->wait(Handler(std::move(handler))); }, token);
    }

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    struct State : std::enable_shared_from_this<State> {
        explicit State(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}

        void ring() {
            std::unique_lock lock(mutex);
            if (!waiter) {
                rung = true;
                return;
            }
            Handler handler = std::move(*waiter);
            waiter.reset();
            lock.unlock();
            complete(std::move(handler), {});
        }

        void wait(Handler handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(mutex);
            if (rung) {
                rung = false;
                lock.unlock();
                complete(std::move(handler), {});
                return;
            }
            if (slot.is_connected()) {
                slot.assign([weak = weak_from_this()](boost::asio::cancellation_type) {
                    if (auto self = weak.lock()) self->cancel();
                });
            }
            waiter = std::move(handler);
        }

        void cancel() {
            std::unique_lock lock(mutex);
            if (!waiter) return;  // a ring got there first
            Handler handler = std::move(*waiter);
            waiter.reset();
            lock.unlock();
            complete(std::move(handler), boost::asio::error::operation_aborted);
        }

        // Posted, so that the waiter never runs inside ring() or the cancellation.
        void complete(Handler handler, boost::system::error_code ec) {
            boost::asio::post(executor, boost::asio::append(std::move(handler), ec));
        }

        std::mutex mutex;
        bool rung = false;
        std::optional<Handler> waiter;
        boost::asio::any_io_executor executor;
    };

    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
