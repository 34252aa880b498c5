#include "core/channel.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the io_context until `done` holds, giving up after a bound so that a lost wake-up
// fails the test instead of hanging it.
template <typename Done>
bool run_until(asio::io_context& io, Done done) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    return done();
}

// Starts `task` and records its result once it completes.
template <typename T>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [result](std::exception_ptr error, T value) {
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
    io.poll();
    EXPECT_FALSE(sent->has_value()) << "send completed although the channel was full";

    auto received = start(io, channel.receive());
    ASSERT_TRUE(run_until(io, [&] { return received->has_value() && sent->has_value(); }));
    EXPECT_EQ(**received, std::optional<int>(1));
    EXPECT_TRUE(**sent);

    auto second = start(io, channel.receive());
    ASSERT_TRUE(run_until(io, [&] { return second->has_value(); }));
    EXPECT_EQ(**second, std::optional<int>(2));
}

TEST(BoundedChannel, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
    constexpr int producers = 2;
    constexpr int per_producer = 25;
    asio::io_context io(2);
    BoundedChannel<std::pair<int, int>> channel(io.get_executor(), 2);

    for (int p = 0; p < producers; ++p) {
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
            while (values.size() < producers * per_producer) {
                auto value = co_await channel.receive();
                if (!value) break;
                values.push_back(*value);
            }
            all.set_value(std::move(values));
        },
        asio::detached);

    auto guard = asio::make_work_guard(io);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });
    const bool finished = received.wait_for(5s) == std::future_status::ready;
    channel.close();
    guard.reset();
    io.stop();
    threads.clear();
    ASSERT_TRUE(finished) << "consumer did not receive every value";

    std::map<int, std::vector<int>> by_producer;
    for (const auto& [p, i] : received.get()) by_producer[p].push_back(i);
    std::vector<int> expected(per_producer);
    for (int i = 0; i < per_producer; ++i) expected[i] = i;
    ASSERT_EQ(by_producer.size(), std::size_t{producers});
    for (const auto& [p, values] : by_producer) EXPECT_EQ(values, expected) << "producer " << p;
}

TEST(BoundedChannel, CloseEndsReceiversAndRefusesSenders) {
    asio::io_context io;
    BoundedChannel<int> channel(io.get_executor(), 4);

    auto waiting = start(io, channel.receive());
    io.poll();
    ASSERT_FALSE(waiting->has_value());
    channel.close();
    EXPECT_FALSE(channel.is_open());

    auto later = start(io, channel.receive());
    auto sent = start(io, channel.send(7));
    ASSERT_TRUE(run_until(io, [&] { return waiting->has_value() && later->has_value() && sent->has_value(); }));
    EXPECT_EQ(**waiting, std::nullopt);
    EXPECT_EQ(**later, std::nullopt);
    EXPECT_FALSE(**sent);
    int value = 8;
    EXPECT_FALSE(channel.try_send(value));
}

// A producer blocked on a full queue must learn that the consumer has gone, or it never
// finishes.
TEST(BoundedChannel, CloseReleasesSenderWaitingForRoom) {
    asio::io_context io;
    BoundedChannel<int> channel(io.get_executor(), 1);
    int first = 1;
    ASSERT_TRUE(channel.try_send(first));
    auto sent = start(io, channel.send(2));
    io.poll();
    ASSERT_FALSE(sent->has_value());

    channel.close();
    ASSERT_TRUE(run_until(io, [&] { return sent->has_value(); })) << "sender still waiting after close";
    EXPECT_FALSE(**sent);
}

TEST(BoundedChannel, TrySendOnFullLeavesValueUntouched) {
    asio::io_context io;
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

TEST(OneShot, ReplyIsDelivered) {
    asio::io_context io;
    auto [sender, receiver] = make_one_shot<std::string>(io.get_executor());

    auto reply = start(io, receiver.receive());
    io.poll();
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
        auto reply = start(io, receiver.receive());
        ASSERT_TRUE(run_until(io, [&] { return reply->has_value(); }));
        EXPECT_EQ(**reply, std::nullopt);
    }
    {
        // Dropped while the receiver is already waiting.
        auto [sender, receiver] = make_one_shot<int>(io.get_executor());
        auto reply = start(io, receiver.receive());
        io.poll();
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
    EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace tarnwick
