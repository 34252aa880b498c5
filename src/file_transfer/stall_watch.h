#pragma once

// Gives up a file operation that moves no byte for a while. Brings in Asio.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

// Cancels the operation bound to slot() whenever `limit` passes without moved(): whatever
// it waits on (a request, the client's bytes, room to send) then fails, and the operation
// ends, dropping its file. Every member runs on the one strand the operation runs on.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(const boost::asio::any_io_executor& strand, Clock::duration limit)
        : timer_(strand), limit_(limit), last_moved_(Clock::now()) {}

    boost::asio::cancellation_slot slot() { return cancel_.slot(); }

    void moved() { last_moved_ = Clock::now(); }
    bool stalled() const { return stalled_; }

    // Runs until finish().
    static boost::asio::awaitable<void> watch(std::shared_ptr<StallWatch> self) {
        while (!self->finished_) {
            self->timer_.expires_at(self->last_moved_ + self->limit_);
            co_await self->timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (self->finished_ || Clock::now() < self->last_moved_ + self->limit_) continue;
            self->stalled_ = true;
            // What the operation does next (an error reply) gets a whole limit of its own.
            self->last_moved_ = Clock::now();
            self->cancel_.emit(boost::asio::cancellation_type::terminal);
        }
    }

    void finish() {
        finished_ = true;
        timer_.cancel();
    }

private:
    boost::asio::steady_timer timer_;
    const Clock::duration limit_;
    Clock::time_point last_moved_;
    boost::asio::cancellation_signal cancel_;
    bool stalled_ = false;
    bool finished_ = false;
};

}  // namespace tarnwick
