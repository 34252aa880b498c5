/*
 * Coroutine sources feed one EventSources object, and each test body, itself a coroutine, consumes
 * from it. A source is started through a callable that receives its emit function, and a false
 * result from emit tells it to finish. The body takes events with next() until that yields none,
 * or ends the sources early with stop(). Everything shares one thread, so sources and consumer
 * take turns only where they suspend.
 */
#include "core/event_sources.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Sources = EventSources<std::string>;

// Emits `name` `count` times (for ever when count is none), with no pause.
asio::awaitable<void> repeat(std::string name, std::optional<int> count, Sources::Emit emit) {
    // The test of !count comes first, so *count is never read when there is no limit.
    for (int i = 0; !count || i < *count; ++i) {
        const bool taken = co_await emit(name);
        if (!taken) co_return;
    }
}

asio::awaitable<void> sleep_an_hour(int& ended) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    // as_tuple delivers a cancelled wait as a returned error code instead of an exception, so the
    // increment below is still reached.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ++ended;
}

asio::awaitable<void> emit_until_refused(int& ended, Sources::Emit emit) {
    for (;;) {
        const bool taken = co_await emit("x");
        if (!taken) break;
    }
    ++ended;
}

// Runs `body` on a fresh single-threaded context until it ends.
template <typename Body>
void run(Body body) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr fault) {
        // Rethrowing carries an exception from the body out through run_for and into the test;
        // otherwise only the unset flag would show.
        if (fault) std::rethrow_exception(fault);
        finished = true;
    });
    // The time limit turns a body that never ends into a failed assertion instead of a hang.
    io.run_for(5s);
    ASSERT_TRUE(finished);
}

TEST(EventSourcesTest, EverySourceIsHeardAndTheEndComesOnceAllHaveEnded) {
    run([](asio::any_io_executor executor) -> asio::awaitable<void> {
        Sources sources(executor);
        sources.start([](Sources::Emit emit) { return repeat("a", 3, std::move(emit)); });
        sources.start([](Sources::Emit emit) { return repeat("b", 2, std::move(emit)); });
        std::vector<std::string> taken;
        for (;;) {
            auto event = co_await sources.next();
            if (!event) break;
            taken.push_back(*event);
        }
        // Sorting removes the interleaving of the two sources, so only the number of each event is
        // checked.
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(taken, (std::vector<std::string>{"a", "a", "a", "b", "b"}));
    });
}

TEST(EventSourcesTest, ASourceThatNeverPausesDoesNotStarveAnother) {
    run([](asio::any_io_executor executor) -> asio::awaitable<void> {
        Sources sources(executor);
        sources.start([](Sources::Emit emit) { return repeat("busy", std::nullopt, std::move(emit)); });
        sources.start([](Sources::Emit emit) { return repeat("quiet", 1, std::move(emit)); });
        int before_quiet = 0;
        // The counter holds the events taken before "quiet", and the cap of 100 ends the loop even
        // if "quiet" never arrives, which then fails the check below.
        for (; before_quiet < 100; ++before_quiet) {
            auto event = co_await sources.next();
            if (event == "quiet") break;
        }
        EXPECT_LT(before_quiet, 3);
        co_await sources.stop();
    });
}

TEST(EventSourcesTest, StopEndsSourcesWaitingAnywhereBeforeItReturns) {
    run([](asio::any_io_executor executor) -> asio::awaitable<void> {
        // The counter sits outside the inner scope because the source coroutines hold a reference
        // to it and it must outlive sources.
        int ended = 0;
        {
            Sources sources(executor);
            // One waits on a timer that would not fire for an hour, one for room in the queue.
            sources.start([&ended](Sources::Emit) { return sleep_an_hour(ended); });
            sources.start([&ended](Sources::Emit emit) { return emit_until_refused(ended, std::move(emit)); });
            co_await sources.stop();
            // Each source increments the counter as its last step, so 2 right after stop() shows
            // that both have run to their end.
            EXPECT_EQ(ended, 2);
            EXPECT_EQ(co_await sources.next(), std::nullopt);
        }
    });
}

}  // namespace
}  // namespace tarnwick
