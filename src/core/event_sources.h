#pragma once

// Long-lived event sources feeding one loop. Brings in Asio.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/channel.h"

namespace tarnwick {

// The events of several sources, in the order they arrive, for one loop to take one at
// a time. Each source is a task that runs for the loop's whole life and hands what it
// takes to a shared queue, so a turn of the loop costs one receive: no task is started
// per source and turn, and a source that is quick cannot starve the others because the
// queue serves them in turn. A source waits while the queue is full, so a slow loop
// slows its sources instead of piling up events.
//
// The sources run on a strand of their own; the loop may run anywhere. Start every
// source before taking events. A source must end when its `emit` returns false and when
// it is cancelled; `stop()` does both and waits for the sources, which is what makes it
// safe for them to use the loop's members. Destroying this without `stop()` cancels the
// sources but cannot wait for them.
template <typename Event>
class EventSources {
    struct State;

public:
    // Hands one event to the loop: false once the loop stopped taking events.
    class Emit {
    public:
        boost::asio::awaitable<bool> operator()(Event event) const { return state_->events.send(std::move(event)); }

    private:
        friend class EventSources;
        explicit Emit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };
    using Source = std::function<boost::asio::awaitable<void>(Emit)>;

    explicit EventSources(const boost::asio::any_io_executor& executor, std::size_t capacity = 1)
        : strand_(boost::asio::make_strand(executor)), state_(std::make_shared<State>(executor, capacity)) {}
    EventSources(const EventSources&) = delete;
    EventSources& operator=(const EventSources&) = delete;
    ~EventSources() { cancel(); }

    // Starts `source`. A fault escaping it is fatal, as for any task of ours.
    void start(Source source) {
        auto& signal = state_->cancellations.emplace_back();
        ++state_->running;
        auto task = run_source(source(Emit(state_)));
        boost::asio::co_spawn(strand_, std::move(task),
                              boost::asio::bind_cancellation_slot(
                                  signal.slot(), [state = state_](std::exception_ptr fault) {
                                      if (--state->running == 0) {
                                          // Nothing more can come: the loop sees the end.
                                          state->events.close();
                                          state->all_ended.close();
                                      }
                                      if (fault) std::rethrow_exception(fault);
                                  }));
    }

    // The next event; nothing once every source has ended and its events were taken,
    // or after stop().
    boost::asio::awaitable<std::optional<Event>> next() { return state_->events.receive(); }

    // Cancels every source and returns once all have ended. Events not taken are dropped.
    boost::asio::awaitable<void> stop() {
        cancel();
        if (state_->running == 0) co_return;  // none started, or all ended (all_ended closed)
        // Closed, never written: the receive returns once the last source has ended.
        co_await state_->all_ended.receive();
    }

private:
    struct State {
        State(const boost::asio::any_io_executor& executor, std::size_t capacity)
            : events(executor, capacity), all_ended(executor, 1) {}
        BoundedChannel<Event> events;
        // Closed when the last source ends; never carries a value.
        BoundedChannel<bool> all_ended;
        // A list, as signals cannot move and a slot must outlive its task.
        std::list<boost::asio::cancellation_signal> cancellations;
        std::atomic<std::size_t> running = 0;
    };

    static boost::asio::awaitable<void> run_source(boost::asio::awaitable<void> source) {
        // A cancelled source ends through its waits' errors, as it ends for any other
        // reason, not through the exception Asio would otherwise throw at its next wait.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await std::move(source);
    }

    void cancel() {
        state_->events.close();
        // On the sources' strand: a signal may only be emitted where its task runs.
        boost::asio::post(strand_, [state = state_] {
            for (auto& signal : state->cancellations) signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
