#pragma once

// Reads stream frames (4-octet length, then the payload) from any Asio byte stream.
// Brings in Asio: include it only where a stream is read.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/error.h"
#include "protocol/frame.h"

namespace tarnwick {

// Browser streams and the service-to-capture direction of the pipe: little-endian,
// bounded by max_message_size.
struct LittleEndianFrames {
    static std::uint32_t length(std::span<const std::uint8_t, 4> prefix) { return read_length_le(prefix); }
    static constexpr std::uint32_t limit = max_message_size;
};

// The capture-to-service direction of the pipe: big-endian, bounded only by the field.
struct BigEndianFrames {
    static std::uint32_t length(std::span<const std::uint8_t, 4> prefix) { return read_length_be(prefix); }
    static constexpr std::uint32_t limit = UINT32_MAX;
};

// The reader keeps what it has received between calls, so a read abandoned because
// another event won a race loses nothing: the next read continues where it stopped.
template <typename AsyncReadStream, typename Frames = LittleEndianFrames>
class MessageReader {
public:
    explicit MessageReader(AsyncReadStream stream) : stream_(std::move(stream)) {}

    AsyncReadStream& stream() { return stream_; }

    // The next payload; nothing once the stream has ended (a frame cut short by the end
    // is discarded); an error for an oversized frame or a failed read.
    boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read() {
        using namespace boost::asio;
        auto started = co_await read_length();
        if (!started) co_return std::unexpected(std::move(started.error()));
        if (!*started) co_return std::optional<std::vector<std::uint8_t>>();
        while (body_received_ < body_.size()) {
            auto [ec, n] = co_await stream_.async_read_some(
                buffer(body_.data() + body_received_, body_.size() - body_received_), as_tuple(use_awaitable));
            body_received_ += n;
            if (ec == error::eof) co_return end_of_stream();
            if (ec) co_return failed_read(ec);
        }
        std::vector<std::uint8_t> message = std::move(body_);
        reset();
        co_return std::optional<std::vector<std::uint8_t>>(std::move(message));
    }

    // Reads the next frame's length unless a frame is under way already: true once one
    // is, false at the end of the stream. Lets a caller time a frame from its length on.
    boost::asio::awaitable<Result<bool>> read_length() {
        using namespace boost::asio;
        while (header_received_ < header_.size()) {
            auto [ec, n] = co_await stream_.async_read_some(
                buffer(header_.data() + header_received_, header_.size() - header_received_), as_tuple(use_awaitable));
            header_received_ += n;
            if (ec == error::eof) {
                reset();
                co_return false;
            }
            if (ec) co_return failed_read(ec);
        }
        if (!length_) {
            const std::uint32_t length = Frames::length(header_);
            if (length > Frames::limit) {
                co_return fail(fmt::format("Message size {} exceeds maximum {}", length, Frames::limit));
            }
            length_ = length;
            body_.resize(length);
            body_received_ = 0;
        }
        co_return true;
    }

    bool frame_under_way() const { return length_.has_value(); }

private:
    Result<std::optional<std::vector<std::uint8_t>>> end_of_stream() {
        reset();
        return std::optional<std::vector<std::uint8_t>>();
    }

    static std::unexpected<Error> failed_read(const boost::system::error_code& ec) {
        return fail("Failed to read message: " + ec.message());
    }

    void reset() {
        header_received_ = 0;
        length_.reset();
        body_ = {};
        body_received_ = 0;
    }

    AsyncReadStream stream_;
    std::array<std::uint8_t, 4> header_{};
    std::size_t header_received_ = 0;
    std::optional<std::uint32_t> length_;
    std::vector<std::uint8_t> body_;
    std::size_t body_received_ = 0;
};

}  // namespace tarnwick
