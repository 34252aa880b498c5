/*
 * Exercises the coroutine primitives of the core library: the bounded channel, the one-shot reply,
 * the stop source and the join handle. Most tests drive an io_context by hand, using poll to bring
 * a task to its waiting point and run_until to let it finish, so the order of events is fixed. The
 * abandonment tests cancel a wait at chosen moments and then count what is left in the channel.
 * The producer and race tests use real threads and compare the complete sequence received with the
 * one sent.
 */
#include "core/channel.h"

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/join_handle.h"
#include "core/stop_source.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Runs the io_context until `done` holds, giving up after a bound so that a lost wake-up
// fails the test instead of hanging it.
template <typename Done>
bool run_until(asio::io_context& io, Done done) {
    // An io_context that has run out of work stays stopped, and later runs would return at once
    // without this restart.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    // Asks once more, so a condition that became true in the last slice still counts.
    return done();
}

// Runs whatever is ready and returns without waiting. A task that has not completed after this is
// really waiting, which the tests rely on when they expect no result yet.
void poll(asio::io_context& io) {
    io.restart();
    io.poll();
}

// Starts `task` and records its result once it completes.
template <typename T>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> task) {
    // Shared with the completion handler, so the result outlives whichever side goes first. For a
    // receive, T is itself an optional: an empty outer one means that the task has not completed,
    // an empty inner one that the channel has ended.
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [result](std::exception_ptr error, T value) {
        // The exception leaves through the io_context's run call and so fails the test that drives
        // it.
        if (error) std::rethrow_exception(error);
        result->emplace(std::move(value));
    });
    return result;
}

TEST(BoundedChannel, SenderWaitsForRoomWhenFull) {
    asio::io_context io;
    BoundedChannel<int> channel(io.get_executor(), 1);
    int first = 1;
    ASSERT_TRUE(channel.try_send(first));

    auto sent = start(io, channel.send(2));
    poll(io);
    EXPECT_FALSE(sent->has_value()) << "send completed although the channel was full";

    // Taking the 1 frees the single place, which lets the waiting send of 2 complete. Both results
    // are awaited together because one receive causes both.
    auto received = start(io, channel.receive());
    ASSERT_TRUE(run_until(io, [&] { return received->has_value() && sent->has_value(); }));
    EXPECT_EQ(**received, std::optional<int>(1));
    EXPECT_TRUE(**sent);

    // The value whose sender had to wait is now in the channel and comes out next.
    auto second = start(io, channel.receive());
    ASSERT_TRUE(run_until(io, [&] { return second->has_value(); }));
    EXPECT_EQ(**second, std::optional<int>(2));
}

TEST(BoundedChannel, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
    constexpr int producers = 2;
    constexpr int per_producer = 25;
    asio::io_context io(2);
    // Room for 2 against 50 items in total, so the producers have to wait repeatedly while two
    // threads run the context.
    BoundedChannel<std::pair<int, int>> channel(io.get_executor(), 2);

    for (int p = 0; p < producers; ++p) {
        // The lambda is passed without being called, so co_spawn keeps its captures alive for as
        // long as the coroutine runs.
        asio::co_spawn(
            io,
            [&channel, p]() -> asio::awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    if (!co_await channel.send({p, i})) co_return;
                }
            },
            asio::detached);
    }
    std::promise<std::vector<std::pair<int, int>>> all;
    auto received = all.get_future();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<std::pair<int, int>> values;
            // Ends at 2 times 25 values. If the channel closes early, the loop breaks and the
            // promise still receives what arrived, so the comparison below can show what is
            // missing.
            while (values.size() < producers * per_producer) {
                auto value = co_await channel.receive();
                if (!value) break;
                values.push_back(*value);
            }
            all.set_value(std::move(values));
        },
        asio::detached);

    // Keeps both run calls from returning at a moment when the context has no outstanding work.
    auto guard = asio::make_work_guard(io);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });
    // The bound turns a lost wake-up into a failure. Closing then releases any coroutine still
    // waiting, and the threads are joined before the assertion can leave the test.
    const bool finished = received.wait_for(5s) == std::future_status::ready;
    channel.close();
    guard.reset();
    io.stop();
    threads.clear();
    ASSERT_TRUE(finished) << "consumer did not receive every value";

    // The channel fixes the order within one producer, while the two may interleave freely. The
    // values are therefore split by producer, and each list is compared with 0 to 24.
    std::map<int, std::vector<int>> by_producer;
    for (const auto& [p, i] : received.get()) by_producer[p].push_back(i);
    std::vector<int> expected(per_producer);
    for (int i = 0; i < per_producer; ++i) expected[i] = i;
    ASSERT_EQ(by_producer.size(), std::size_t{producers});
    for (const auto& [p, values] : by_producer) EXPECT_EQ(values, expected) << "producer " << p;
}

TEST(BoundedChannel, CloseLetsReceiversDrainThenEndsThemAndRefusesSenders) {
    asio::io_context io;
    BoundedChannel<int> channel(io.get_executor(), 4);

    // This receive is already waiting when the items arrive, so it gets the 1 while the 2 stays
    // queued across the close. The later receive drains the 2, and the one after that ends empty.
    auto waiting = start(io, channel.receive());
    poll(io);
    ASSERT_FALSE(waiting->has_value());
    int first = 1;
    ASSERT_TRUE(channel.try_send(first));
    int second = 2;
    ASSERT_TRUE(channel.try_send(second));
    channel.close();
    EXPECT_FALSE(channel.is_open());

    auto sent = start(io, channel.send(7));
    int refused = 8;
    EXPECT_FALSE(channel.try_send(refused));
    // A refused try_send leaves the caller's value as it was.
    EXPECT_EQ(refused, 8);
    auto next = start(io, channel.receive());
    ASSERT_TRUE(run_until(io, [&] { return waiting->has_value() && next->has_value() && sent->has_value(); }));
    EXPECT_EQ(**waiting, std::optional<int>(1));
    EXPECT_EQ(**next, std::optional<int>(2));
    EXPECT_FALSE(**sent);

    auto after = start(io, channel.receive());
    ASSERT_TRUE(run_until(io, [&] { return after->has_value(); }));
    EXPECT_EQ(**after, std::nullopt);
    EXPECT_EQ(channel.try_receive(), std::nullopt);
}

// A producer blocked on a full queue must learn that the consumer has gone, or it never
// finishes.
TEST(BoundedChannel, CloseReleasesSenderWaitingForRoom) {
    asio::io_context io;
    BoundedChannel<int> channel(io.get_executor(), 1);
    int first = 1;
    ASSERT_TRUE(channel.try_send(first));
    auto sent = start(io, channel.send(2));
    // Lets the send reach its wait, so that close meets a sender that is already blocked.
    poll(io);
    ASSERT_FALSE(sent->has_value());

    channel.close();
    ASSERT_TRUE(run_until(io, [&] { return sent->has_value(); })) << "sender still waiting after close";
    EXPECT_FALSE(**sent);
    EXPECT_EQ(channel.try_receive(), std::optional<int>(1)) << "the refused value went in";
    EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(BoundedChannel, TrySendOnFullLeavesValueUntouched) {
    asio::io_context io;
    // A move-only item makes the rule visible: had the failed try_send moved from its argument,
    // second would be null afterwards.
    BoundedChannel<std::unique_ptr<std::string>> channel(io.get_executor(), 1);
    auto first = std::make_unique<std::string>("first");
    ASSERT_TRUE(channel.try_send(first));

    auto second = std::make_unique<std::string>("second");
    EXPECT_FALSE(channel.try_send(second));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, "second");

    auto received = start(io, channel.receive());
    ASSERT_TRUE(run_until(io, [&] { return received->has_value(); }));
    ASSERT_TRUE(received->value().has_value());
    EXPECT_EQ(**received->value(), "first");
}

TEST(BoundedChannel, UnboundedNeverMakesASenderWait) {
    asio::io_context io;
    BoundedChannel<int> channel(io.get_executor(), BoundedChannel<int>::unbounded);
    // The context is not run at all here, so neither try_send nor try_receive may depend on it to
    // finish.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(channel.try_send(i));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(channel.try_receive(), std::optional<int>(i));
}

// A completion runs on the waiter's executor (here a strand), never inside the call
// that made it ready.
TEST(BoundedChannel, CompletionsRunOnTheWaitersExecutorNeverInsideTheWakingCall) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    BoundedChannel<int> channel(io.get_executor(), 1);
    struct Completion {
        std::optional<int> value;
        bool on_strand = false;
    };
    std::vector<Completion> completions;
    // Starts a raw receive bound to the strand. The handler notes the value and whether it ran on
    // the strand, which the checks at the end read.
    auto receive = [&] {
        channel.async_receive(asio::bind_executor(strand, [&](boost::system::error_code, std::optional<int> value) {
            completions.push_back({value, strand.running_in_this_thread()});
        }));
    };

    receive();
    poll(io);
    int value = 5;
    // The waking call comes from a thread outside the strand. That thread is joined first, so the
    // following check can read completions without a race and would see a handler that had run
    // inside try_send.
    std::thread([&] { ASSERT_TRUE(channel.try_send(value)); }).join();
    EXPECT_TRUE(completions.empty());
    // The poll below completes the first receive with 5, while this second one finds nothing and
    // waits for the close.
    receive();
    poll(io);
    EXPECT_EQ(completions.size(), 1u);
    channel.close();
    // Close has made the second receive ready, but its handler has to wait for the next poll, so
    // the count is still 1.
    EXPECT_EQ(completions.size(), 1u);
    poll(io);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].value, std::optional<int>(5));
    EXPECT_EQ(completions[1].value, std::nullopt);
    EXPECT_TRUE(completions[0].on_strand);
    EXPECT_TRUE(completions[1].on_strand);
}

// An abandoned wait completes as cancelled and takes or puts nothing, also when an item
// or room had already been handed to it. Asio's own channel fails the first case: after
// a cancelled receive it has lost its buffer, so the later send finds no room.
struct AbandonCase {
    const char* name;
    // Sets up one wait and cancels it at the moment that the case is about. The outcome arrives
    // later through the last argument.
    std::function<void(asio::io_context&, BoundedChannel<int>&, asio::cancellation_signal&, std::optional<bool>&)>
        abandon;
    // The items that must still be in the channel after the abandoned wait, in order.
    std::vector<int> left;
};

// GoogleTest finds this overload when it prints a parameter, and so shows the case's name.
void PrintTo(const AbandonCase& c, std::ostream* out) { *out << c.name; }

// A receive whose outcome lands in `aborted`: true when it completed as cancelled with
// nothing taken.
void cancellable_receive(BoundedChannel<int>& channel, asio::cancellation_signal& cancel,
                         std::optional<bool>& aborted) {
    channel.async_receive(
        asio::bind_cancellation_slot(cancel.slot(), [&aborted](boost::system::error_code ec, std::optional<int> value) {
            // Stays empty until the completion runs. False would mean that the receive ended
            // normally or took an item despite the cancellation.
            aborted = ec == asio::error::operation_aborted && !value;
        }));
}

// Fills the channel with 1, then starts a send of 2 that waits for room.
void cancellable_send_to_full(asio::io_context& io, BoundedChannel<int>& channel, asio::cancellation_signal& cancel,
                              std::optional<bool>& aborted) {
    int first = 1;
    ASSERT_TRUE(channel.try_send(first));
    // If the cancelled coroutine ends with an exception, sent arrives as false, so that ending
    // counts as aborted too. True would mean that the 2 went in.
    asio::co_spawn(io, channel.send(2),
                   asio::bind_cancellation_slot(cancel.slot(), [&aborted](std::exception_ptr, bool sent) {
                       aborted = !sent;
                   }));
    poll(io);
}

class AbandonedWait : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(AbandonedWait, TakesOrPutsNothing) {
    asio::io_context io;
    BoundedChannel<int> channel(io.get_executor(), 1);
    asio::cancellation_signal cancel;
    std::optional<bool> aborted;

    GetParam().abandon(io, channel, cancel, aborted);
    // Waits for the completion before looking at the channel, because an item handed to the
    // abandoned wait may be returned as late as that.
    ASSERT_TRUE(run_until(io, [&] { return aborted.has_value(); }));
    EXPECT_TRUE(*aborted);

    std::vector<int> left;
    while (auto value = channel.try_receive()) left.push_back(*value);
    EXPECT_EQ(left, GetParam().left);
    int later = 9;
    // With a capacity of 1, a single place still reserved for the abandoned wait would make this
    // send fail.
    EXPECT_TRUE(channel.try_send(later)) << "room was lost";
    EXPECT_EQ(channel.try_receive(), std::optional<int>(9));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AbandonedWait,
    ::testing::Values(
        AbandonCase{"receive_waiting",
                    [](asio::io_context& io, BoundedChannel<int>& channel, asio::cancellation_signal& cancel,
                       std::optional<bool>& aborted) {
                        cancellable_receive(channel, cancel, aborted);
                        // Brings the receive to its wait on the empty channel, so the cancellation
                        // meets a waiter that has been handed nothing.
                        poll(io);
                        cancel.emit(asio::cancellation_type::all);
                    },
                    {}},
        AbandonCase{"receive_handed_a_queued_item",
                    [](asio::io_context&, BoundedChannel<int>& channel, asio::cancellation_signal& cancel,
                       std::optional<bool>& aborted) {
                        // The item is queued before the receive starts, and the context is not run
                        // before the cancellation. The 7 is therefore caught between being handed
                        // over and being delivered, and has to be in the channel again afterwards.
                        int item = 7;
                        ASSERT_TRUE(channel.try_send(item));
                        cancellable_receive(channel, cancel, aborted);
                        cancel.emit(asio::cancellation_type::all);
                    },
                    {7}},
        AbandonCase{"receive_handed_an_item_from_another_thread",
                    [](asio::io_context& io, BoundedChannel<int>& channel, asio::cancellation_signal& cancel,
                       std::optional<bool>& aborted) {
                        cancellable_receive(channel, cancel, aborted);
                        poll(io);
                        // Here the receive is already waiting when another thread supplies the
                        // item. No poll follows, so its completion is still pending when the
                        // cancellation comes, and the 7 must survive.
                        std::thread([&channel] {
                            int item = 7;
                            ASSERT_TRUE(channel.try_send(item));
                        }).join();
                        cancel.emit(asio::cancellation_type::all);
                    },
                    {7}},
        AbandonCase{"send_waiting_for_room",
                    [](asio::io_context& io, BoundedChannel<int>& channel, asio::cancellation_signal& cancel,
                       std::optional<bool>& aborted) {
                        // The channel holds the 1 and the send of 2 is blocked behind it. After
                        // the cancellation just the 1 may remain.
                        cancellable_send_to_full(io, channel, cancel, aborted);
                        // Emitted from the io thread, as the loser of a race would be.
                        asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::all); });
                    },
                    {1}},
        AbandonCase{"send_handed_room",
                    [](asio::io_context& io, BoundedChannel<int>& channel, asio::cancellation_signal& cancel,
                       std::optional<bool>& aborted) {
                        cancellable_send_to_full(io, channel, cancel, aborted);
                        // Both steps run in one handler: taking the 1 gives the freed place to the
                        // waiting send, and the cancellation follows before its completion can
                        // run. Nothing may be left, since the 1 was taken and the 2 must not go
                        // in.
                        asio::post(io, [&channel, &cancel] {
                            EXPECT_EQ(channel.try_receive(), std::optional<int>(1));
                            cancel.emit(asio::cancellation_type::all);
                        });
                    },
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Items arrive from another thread, through queues small enough to make their producers
// wait, while a task on a strand races a receive against a rival in every round: the
// loser is abandoned, often after an item was already handed to it. Every item must come
// out exactly once and in order.
enum class Rival { Queue, Timer };

struct RaceCase {
    const char* name;
    Rival rival;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

// Large compared with the channels' capacity of 4, so the producer has to wait many times in each
// run.
constexpr int race_items = 3000;
using Received = std::array<std::vector<int>, 2>;

asio::awaitable<void> produce(BoundedChannel<int>& channel) {
    for (int i = 0; i < race_items; ++i) {
        // A false result means that the channel was closed from the other side, as the test does
        // after a timeout, and ends the producer early.
        if (!co_await channel.send(i)) co_return;
    }
    // Marks the end of the sequence. Items still queued are delivered first, and receivers get an
    // empty value after that.
    channel.close();
}

asio::awaitable<void> drain(BoundedChannel<int>& channel, std::vector<int>& into) {
    for (;;) {
        auto value = co_await channel.receive();
        if (!value) co_return;
        into.push_back(*value);
    }
}

asio::awaitable<Received> race_two_queues(BoundedChannel<int>& first, BoundedChannel<int>& second) {
    Received received;
    for (;;) {
        auto from_first = first.receive();
        auto from_second = second.receive();
        // The operator cancels the losing receive and drops its result, so an item already handed
        // to the loser has to go back to the front of its queue. The winner's index tells which
        // queue the value came from.
        auto won = co_await (std::move(from_first) || std::move(from_second));
        const std::size_t index = won.index();
        auto& value = index == 0 ? std::get<0>(won) : std::get<1>(won);
        // An empty value means that the winning queue is closed and drained. The other may still
        // hold items, so both are drained after the loop; for the finished one this ends at once.
        if (!value) break;
        received[index].push_back(*value);
    }
    co_await drain(first, received[0]);
    co_await drain(second, received[1]);
    co_return received;
}

asio::awaitable<Received> race_queue_and_timer(BoundedChannel<int>& channel) {
    Received received;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // A fixed seed, so each run draws the same sequence of timeouts.
    std::mt19937 random(7);
    for (;;) {
        // Between 0 and 30 microseconds, short enough for the timer to compete with the arrival of
        // items.
        timer.expires_after(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30)(random)));
        auto item = channel.receive();
        auto tick = timer.async_wait(asio::use_awaitable);
        auto won = co_await (std::move(item) || std::move(tick));
        // The timer won and the receive was abandoned. An item that it had already been handed
        // must turn up in a later round, in its old position.
        if (won.index() == 1) continue;
        auto& value = std::get<0>(won);
        if (!value) break;
        received[0].push_back(*value);
    }
    co_return received;
}

class Race : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Race, EveryItemIsReceivedOnceAndInOrder) {
    const bool two_queues = GetParam().rival == Rival::Queue;
    // The consumer has two threads and the producers a context and thread of their own, so sends,
    // receives and cancellations meet across threads.
    asio::io_context consumer(2);
    asio::io_context producer;
    BoundedChannel<int> first(consumer.get_executor(), 4);
    BoundedChannel<int> second(consumer.get_executor(), 4);

    asio::co_spawn(producer, produce(first), asio::detached);
    if (two_queues) asio::co_spawn(producer, produce(second), asio::detached);
    // Two threads run the consumer context, so the strand keeps the racing task's own steps from
    // overlapping.
    auto strand = asio::make_strand(consumer);
    // use_future carries the result, or an exception, to the test's thread, where get returns or
    // rethrows it.
    auto received = two_queues ? asio::co_spawn(strand, race_two_queues(first, second), asio::use_future)
                               : asio::co_spawn(strand, race_queue_and_timer(first), asio::use_future);

    std::vector<std::jthread> threads;
    threads.emplace_back([&producer] { producer.run(); });
    for (int t = 0; t < 2; ++t) threads.emplace_back([&consumer] { consumer.run(); });
    const bool finished = received.wait_for(20s) == std::future_status::ready;
    // After a normal run the producers have closed their channels already. After a timeout, this
    // releases the coroutines that still wait.
    first.close();
    second.close();
    // Stopping is needed just for a hang. Otherwise the run calls return by themselves once their
    // work is done, and the threads can be joined.
    if (!finished) {
        producer.stop();
        consumer.stop();
    }
    threads.clear();
    ASSERT_TRUE(finished) << "an item or a wake-up was lost";

    std::vector<int> expected(race_items);
    for (int i = 0; i < race_items; ++i) expected[i] = i;
    const auto values = received.get();
    EXPECT_EQ(values[0], expected);
    // The second list is filled in the race of two queues. Against the timer there is one queue,
    // so it must stay empty.
    EXPECT_EQ(values[1], two_queues ? expected : std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(Rivals, Race,
                         ::testing::Values(RaceCase{"two_queues", Rival::Queue}, RaceCase{"queue_and_timer", Rival::Timer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OneShot, ReplyIsDelivered) {
    asio::io_context io;
    auto [sender, receiver] = make_one_shot<std::string>(io.get_executor());

    auto reply = start(io, receiver.receive());
    // Brings the receiver to its wait, so the reply has to wake it rather than be found ready.
    poll(io);
    EXPECT_TRUE(sender.send("done"));
    ASSERT_TRUE(run_until(io, [&] { return reply->has_value(); }));
    EXPECT_EQ(**reply, std::optional<std::string>("done"));
}

TEST(OneShot, DroppedSenderMeansNoReply) {
    asio::io_context io;
    {
        // Dropped before anyone waits.
        auto [sender, receiver] = make_one_shot<int>(io.get_executor());
        { auto gone = std::move(sender); }
        // The sender was moved into an inner scope and destroyed there, so this receive starts
        // when no reply can come any more. It has to end empty instead of waiting.
        auto reply = start(io, receiver.receive());
        ASSERT_TRUE(run_until(io, [&] { return reply->has_value(); }));
        EXPECT_EQ(**reply, std::nullopt);
    }
    {
        // Dropped while the receiver is already waiting.
        auto [sender, receiver] = make_one_shot<int>(io.get_executor());
        auto reply = start(io, receiver.receive());
        // This time the receiver is waiting before the sender goes, so destroying the sender must
        // wake it.
        poll(io);
        ASSERT_FALSE(reply->has_value());
        { auto gone = std::move(sender); }
        ASSERT_TRUE(run_until(io, [&] { return reply->has_value(); }));
        EXPECT_EQ(**reply, std::nullopt);
    }
}

TEST(OneShot, SendFailsOnceReceiverIsGone) {
    asio::io_context io;
    auto [sender, receiver] = make_one_shot<int>(io.get_executor());
    { auto gone = std::move(receiver); }
    // The sender learns from the return value that nobody can take the reply, and the context need
    // not run for that.
    EXPECT_FALSE(sender.send(1));
}

TEST(StopSource, WaitsEndCleanlyOnceStoppedAndACancelledWaitDoesNotStop) {
    asio::io_context io;
    StopSource stop(io.get_executor());
    std::vector<boost::system::error_code> outcomes;
    auto record = [&outcomes](boost::system::error_code ec) { outcomes.push_back(ec); };

    asio::cancellation_signal cancel;
    // Two waits on the same source, of which the first alone can be cancelled through the signal.
    stop.async_wait(asio::bind_cancellation_slot(cancel.slot(), record));
    stop.async_wait(record);
    poll(io);
    ASSERT_TRUE(outcomes.empty());
    cancel.emit(asio::cancellation_type::all);
    // Exactly one outcome: the cancellation ends its own wait with operation_aborted, leaves the
    // other waiting and does not count as a stop.
    ASSERT_TRUE(run_until(io, [&] { return outcomes.size() == 1; }));
    EXPECT_EQ(outcomes[0], asio::error::operation_aborted);
    EXPECT_FALSE(stop.stop_requested());

    // Requested from another thread, while the handlers still run in the thread that drives the
    // io_context.
    std::thread([&stop] { stop.request_stop(); }).join();
    EXPECT_TRUE(stop.stop_requested());
    stop.async_wait(record);
    // Three outcomes in all: the cancelled wait, the one that was pending at the stop and the one
    // started after it. The last two carry no error, which sets a stop apart from a cancellation.
    ASSERT_TRUE(run_until(io, [&] { return outcomes.size() == 3; }));
    EXPECT_FALSE(outcomes[1]);
    EXPECT_FALSE(outcomes[2]) << "a wait after the stop ends at once";
}

// Both pointers are shared and held by the coroutine, so the gate and the flag live as long as the
// task does.
asio::awaitable<void> wait_for_gate(std::shared_ptr<BoundedChannel<int>> gate, std::shared_ptr<bool> finished) {
    co_await gate->receive();
    *finished = true;
}

// Takes the handle by value, which keeps it in the coroutine while the join waits. The flag is
// read directly after the join, so the result tells whether the task had finished by then.
asio::awaitable<bool> join_and_check(JoinHandle handle, std::shared_ptr<bool> finished) {
    co_await handle.join();
    co_return *finished;
}

TEST(JoinHandle, JoinReturnsOnlyOnceTheTaskHasFinished) {
    asio::io_context io;
    auto gate = std::make_shared<BoundedChannel<int>>(io.get_executor(), 1);
    auto finished = std::make_shared<bool>(false);
    auto handle = JoinHandle::spawn(io.get_executor(), wait_for_gate(gate, finished));
    auto joined = start(io, join_and_check(std::move(handle), finished));
    poll(io);
    EXPECT_FALSE(joined->has_value()) << "join returned while the task was waiting";

    // One item opens the gate: the task receives it, sets the flag and ends, and that lets the
    // join return.
    int open = 1;
    ASSERT_TRUE(gate->try_send(open));
    ASSERT_TRUE(run_until(io, [&] { return joined->has_value(); }));
    EXPECT_TRUE(**joined) << "join returned before the task finished";
}

}  // namespace
}  // namespace tarnwick
