#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "streaming/message_reader.h"

namespace asio = boost::asio;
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

// The input as a byte stream that arrives in pieces, so that prefixes and payloads
// straddle reads: a lone first octet, then a few more, then the rest in two halves (the
// cuts move with the input length). A read never crosses a cut and completes through the
// executor, as a socket's does. In memory rather than a socket pair: a pair costs a
// dozen system calls per input and held the run to ~500 inputs a second.
class ChunkedStream {
public:
    using executor_type = asio::any_io_executor;

    ChunkedStream(executor_type executor, std::span<const std::uint8_t> input)
        : executor_(std::move(executor)), input_(input) {
        const std::size_t n = input.size();
        cuts_ = {std::min<std::size_t>(1, n), std::min<std::size_t>(2 + n % 5, n), std::max<std::size_t>(n / 2, 2 + n % 5), n};
        std::size_t from = 0;
        for (auto& cut : cuts_) from = cut = std::clamp(cut, from, n);
    }

    executor_type get_executor() const { return executor_; }
    void close(boost::system::error_code&) { closed_ = true; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                boost::system::error_code ec;
                std::size_t n = 0;
                while (next_cut_ < cuts_.size() && cuts_[next_cut_] <= position_) ++next_cut_;
                if (closed_) {
                    ec = asio::error::bad_descriptor;
                } else if (next_cut_ == cuts_.size()) {
                    ec = asio::error::eof;
                } else {
                    n = asio::buffer_copy(buffers, asio::buffer(input_.data() + position_, cuts_[next_cut_] - position_));
                    position_ += n;
                }
                asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token);
    }

private:
    executor_type executor_;
    std::span<const std::uint8_t> input_;
    std::array<std::size_t, 4> cuts_{};
    std::size_t next_cut_ = 0;
    std::size_t position_ = 0;
    bool closed_ = false;
};

asio::awaitable<void> read_to_end(tarnwick::MessageReader<ChunkedStream>& reader, Outcome& outcome) {
    for (;;) {
        auto message = co_await reader.read();
        if (!message) {
            outcome.failed = true;
            break;
        }
        if (!*message) break;
        outcome.frames.push_back(std::move(**message));
    }
}

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    const std::span<const std::uint8_t> input(data, size);

    tarnwick::MessageReader<ChunkedStream> reader(ChunkedStream(io.get_executor(), input));

    Outcome actual;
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
