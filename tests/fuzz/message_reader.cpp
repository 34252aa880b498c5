#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "streaming/message_reader.h"

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What the reader has to deliver for a stream holding exactly `input`, worked out by
// walking the frames directly.
struct Outcome {
    std::vector<Bytes> frames;
    bool failed = false;  // an oversized length ends the stream with an error
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome expected_outcome(std::span<const std::uint8_t> input) {
    Outcome outcome;
    std::size_t pos = 0;
    while (input.size() - pos >= 4) {
        const std::uint32_t length = tarnwick::read_length_le(input.subspan(pos).first<4>());
        if (length > tarnwick::max_message_size) {
            outcome.failed = true;
            break;
        }
        pos += 4;
        if (input.size() - pos < length) break;  // cut short by the end: dropped
        outcome.frames.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(pos),
                                    input.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
    }
    return outcome;
}

// Splits the stream so that prefixes and payloads straddle reads: a lone first octet,
// then a few more, then the rest in two halves. The split moves with the input length.
asio::awaitable<void> write_in_chunks(Socket& writer, std::span<const std::uint8_t> input) {
    const std::size_t n = input.size();
    std::size_t cuts[] = {std::min<std::size_t>(1, n), std::min<std::size_t>(2 + n % 5, n), std::max<std::size_t>(n / 2, 2 + n % 5), n};
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        to = std::clamp(to, from, n);
        if (to == from) continue;
        auto [ec, written] = co_await asio::async_write(writer, asio::buffer(input.data() + from, to - from),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // the reader gave up (oversized frame) and closed its end
        from = to;
        // Give the reader a turn so that it sees this chunk on its own.
        co_await asio::post(writer.get_executor(), asio::use_awaitable);
    }
    boost::system::error_code ignored;
    writer.close(ignored);
}

asio::awaitable<void> read_to_end(tarnwick::MessageReader<Socket>& reader, Outcome& outcome) {
    for (;;) {
        auto message = co_await reader.read();
        if (!message) {
            outcome.failed = true;
            break;
        }
        if (!*message) break;
        outcome.frames.push_back(std::move(**message));
    }
    // Closing our end releases a writer still blocked on a full socket buffer.
    boost::system::error_code ignored;
    reader.stream().close(ignored);
}

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    const std::span<const std::uint8_t> input(data, size);

    Socket writer(io);
    Socket read_end(io);
    asio::local::connect_pair(writer, read_end);
    tarnwick::MessageReader<Socket> reader(std::move(read_end));

    Outcome actual;
    asio::co_spawn(io, write_in_chunks(writer, input), rethrow);
    asio::co_spawn(io, read_to_end(reader, actual), rethrow);
    io.restart();
    io.run();

    const Outcome expected = expected_outcome(input);
    if (actual != expected) {
        std::fprintf(stderr, "reader delivered %zu frames (failed: %d), expected %zu (failed: %d)\n",
                     actual.frames.size(), actual.failed, expected.frames.size(), expected.failed);
        std::abort();
    }
    return 0;
}
