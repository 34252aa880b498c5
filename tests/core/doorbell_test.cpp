/*
 * One Doorbell goes through four waits on a single io_context, and each completion appends its
 * error code to a shared vector, so outcomes[n] belongs to wait n. The steps build on each other:
 * the helper waits for a total, and the cancelled second wait must leave the bell usable for the
 * third.
 */
#include "core/doorbell.h"

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs handlers until `count` waits completed, within a bound.
bool run_until_completed(asio::io_context& io, const std::vector<boost::system::error_code>& outcomes,
                         std::size_t count) {
    // A context that ran out of work stays stopped, and run_one_for would then return at once
    // without running later handlers.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (outcomes.size() < count && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    return outcomes.size() == count;
}

TEST(DoorbellTest, KeepsOneRingUntilWaitedForAndLosesNothingToACancelledWait) {
    asio::io_context io;
    Doorbell bell(io.get_executor());
    std::vector<boost::system::error_code> outcomes;
    auto record = [&outcomes](boost::system::error_code ec) { outcomes.push_back(ec); };

    bell.ring();
    bell.ring();
    bell.async_wait(record);
    ASSERT_TRUE(run_until_completed(io, outcomes, 1));
    EXPECT_FALSE(outcomes[0]);

    asio::cancellation_signal cancel;
    bell.async_wait(asio::bind_cancellation_slot(cancel.slot(), record));
    io.restart();
    // poll runs only handlers that are ready, so a second stored ring would show up here as an
    // extra outcome.
    io.poll();
    EXPECT_EQ(outcomes.size(), 1u) << "two rings before a wait are one ring";
    cancel.emit(asio::cancellation_type::all);
    ASSERT_TRUE(run_until_completed(io, outcomes, 2));
    EXPECT_EQ(outcomes[1], asio::error::operation_aborted);

    // The failure of a buffered channel: after a cancelled wait, a ring with nobody
    // waiting must still be kept.
    bell.ring();
    bell.async_wait(record);
    ASSERT_TRUE(run_until_completed(io, outcomes, 3));
    EXPECT_FALSE(outcomes[2]);

    bell.async_wait(record);
    // join guarantees the ring has been made before the context runs again.
    std::thread([&bell] { bell.ring(); }).join();
    ASSERT_TRUE(run_until_completed(io, outcomes, 4));
    EXPECT_FALSE(outcomes[3]);
}

}  // namespace
}  // namespace tarnwick
