/*
 * Feeds bytes through a connected local socket pair and checks which messages, ends or errors the
 * reader makes of them. ReaderLink owns the io_context, the reader and the writing end; tests
 * write frames to the peer and then call read() for one result at a time. The context runs only
 * inside run(), so work queued by write_async() or co_spawn() moves forward only while a read is
 * being driven. Apart from plain framing, the cases cover the size limit, a stream cut at
 * different points and reads cancelled halfway.
 */
#include "streaming/message_reader.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "protocol/frame.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;
using ReadResult = Result<std::optional<Bytes>>;

// The step of 7 makes neighbouring bytes differ, so lost or shifted data shows; pattern(3, 8) is
// 8, 15, 22. Values wrap at 256.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Half-open range: slice(frame, 2, 30) gives 28 bytes. Both offsets must lie within the vector.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// A reader on one end of a connected local socket pair; the test writes to the other end.
class ReaderLink {
public:
    ReaderLink() : reader_(Socket(io_)), peer_(io_) { asio::local::connect_pair(reader_.stream(), peer_); }

    // Small writes fit the socket buffer, so they can be done before the read starts.
    void write(std::span<const std::uint8_t> bytes) { asio::write(peer_, asio::buffer(bytes.data(), bytes.size())); }

    // Writes concurrently with whatever run() drives next; for data larger than the socket
    // buffer. One write at a time: two in flight would interleave.
    void write_async(Bytes bytes) {
        // The handler holds a share of the data, because the buffer must stay valid until the
        // write completes, long after this function has returned.
        auto data = std::make_shared<Bytes>(std::move(bytes));
        asio::async_write(peer_, asio::buffer(*data), [data](boost::system::error_code ec, std::size_t) {
            if (ec) ADD_FAILURE() << "write failed: " << ec.message();
        });
    }

    // Bytes already written stay readable; the reader meets the end of the stream only after them.
    void end_stream() { peer_.close(); }

    // Drives `task` to completion; a read that never completes fails instead of hanging.
    template <typename T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        std::exception_ptr error;
        // Exactly one of out and error gets set, and either ends the loop below. When the task
        // threw, value carries no result and is ignored.
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) out.emplace(std::move(value));
        });
        // A context that ran out of work in an earlier call stays stopped, and run_one_for() would
        // return at once without this.
        io_.restart();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!out && !error && std::chrono::steady_clock::now() < deadline) io_.run_one_for(50ms);
        if (error) std::rethrow_exception(error);
        if (!out) throw std::runtime_error("task did not complete");
        return std::move(*out);
    }

    ReadResult read() { return run(reader_.read()); }

    // Races a read against a short timer; true when the timer won and the read was abandoned.
    bool read_abandoned() {
        using namespace asio::experimental::awaitable_operators;
        // The coroutine reads the captured pointer from this closure, so the closure is kept in a
        // local that is in scope while run() drives it.
        auto race = [this]() -> asio::awaitable<bool> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            // The operator cancels the loser and waits for it to finish, so no read is still in
            // flight on return. Index 1 is the timer.
            auto winner = co_await (reader_.read() || timer.async_wait(asio::use_awaitable));
            co_return winner.index() == 1;
        };
        return run(race());
    }

protected:
    // Declared first because both sockets are built on it and must be destroyed before it.
    asio::io_context io_;
    MessageReader<Socket> reader_;
    Socket peer_;
};

class MessageReaderTest : public ::testing::Test, protected ReaderLink {};

// The outer level tells success from error, the inner one a message from the end of the stream. An
// empty message is therefore not an end.
void expect_message(const ReadResult& result, const Bytes& expected) {
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value()) << "stream reported ended";
    EXPECT_EQ(result->value(), expected);
}

void expect_end(const ReadResult& result) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
}

TEST_F(MessageReaderTest, SeveralFramesInOneWriteAreReadInOrder) {
    const Bytes first = pattern(24, 1);
    const Bytes third = pattern(300, 3);
    write(concat({frame_le(first), frame_le({}), frame_le(third)}));
    end_stream();

    expect_message(read(), first);
    expect_message(read(), Bytes{});
    expect_message(read(), third);
    expect_end(read());
}

TEST_F(MessageReaderTest, FrameSplitAcrossManyWritesIsReassembled) {
    const Bytes body = pattern(1000, 9);
    const Bytes frame = frame_le(body);
    // Pieces that split the header itself and the body at uneven points.
    const std::vector<std::size_t> cuts{1, 2, 4, 5, 100, 517, frame.size()};
    auto writer = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::size_t from = 0;
        for (std::size_t to : cuts) {
            co_await asio::async_write(peer_, asio::buffer(frame.data() + from, to - from), asio::use_awaitable);
            from = to;
            // Gives the reader time to take each piece alone before the next one arrives.
            pause.expires_after(2ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    };
    // Only queues the writer; it starts once read() drives the context.
    asio::co_spawn(io_, writer(), asio::detached);

    expect_message(read(), body);
}

TEST_F(MessageReaderTest, LargestAllowedMessageIsAccepted) {
    const Bytes body = pattern(max_message_size, 5);
    // Both frames go out as one write. The second proves that the reader stopped exactly at the
    // end of the largest body.
    write_async(concat({frame_le(body), frame_le(pattern(3, 8))}));

    expect_message(read(), body);
    expect_message(read(), pattern(3, 8));
}

TEST_F(MessageReaderTest, OversizedLengthFails) {
    // Only a header is sent, one above the limit, so the error must come from the length alone. A
    // reader waiting for the body would run into the deadline of run().
    write(length_prefix_le(1048577));

    const ReadResult result = read();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "Message size 1048577 exceeds maximum 1048576");
}

TEST(MessageReaderEnd, EndOfStreamAnywhereMeansNoMoreMessages) {
    const Bytes frame = frame_le(pattern(16, 2));
    const struct {
        const char* where;
        std::size_t written;
    } cases[] = {
        {"before any frame", 0}, {"inside the header", 3}, {"after the header", 4}, {"inside the body", 10},
    };
    // Each case needs a fresh link, since its stream has been ended. The frame is 20 bytes long,
    // so 10 written bytes are the header and six of the body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ReaderLink link;
        if (c.written > 0) link.write(slice(frame, 0, c.written));
        link.end_stream();
        expect_end(link.read());
    }
}

TEST_F(MessageReaderTest, EndOfStreamAfterCompleteFrameStillDeliversIt) {
    const Bytes body = pattern(16, 4);
    // The second frame is cut after its header and two of its eight body bytes.
    write(concat({frame_le(body), slice(frame_le(pattern(8, 1)), 0, 6)}));
    end_stream();

    expect_message(read(), body);
    expect_end(read());
}

// A cancelled read must leave the bytes it took in the reader. The 68-byte frame arrives as 2, 28
// and 38 bytes, so the first read stops within the header and the second with 26 of 64 body bytes.
TEST_F(MessageReaderTest, AbandonedReadsLoseNothing) {
    const Bytes body = pattern(64, 6);
    const Bytes frame = frame_le(body);

    write(slice(frame, 0, 2));
    ASSERT_TRUE(read_abandoned()) << "read finished on half a header";
    write(slice(frame, 2, 30));
    ASSERT_TRUE(read_abandoned()) << "read finished on half a body";
    write(slice(frame, 30, frame.size()));
    expect_message(read(), body);

    // The reader starts the next frame from a clean state.
    const Bytes next = pattern(5, 7);
    write(frame_le(next));
    expect_message(read(), next);
}

}  // namespace
}  // namespace tarnwick
