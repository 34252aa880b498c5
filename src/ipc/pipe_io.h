#pragma once

// Frames on the pipe between the service and the capture process, over any Asio byte
// stream: little-endian length prefixes toward the capture process (bounded by
// max_message_size), big-endian ones toward the service. Brings in Asio.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "streaming/message_reader.h"
#include "protocol/pipe_messages.h"

namespace tarnwick::ipc {

// A stream that several users share: the reader and the writer of one pipe.
template <typename Stream>
class StreamRef {
public:
    explicit StreamRef(Stream& stream) : stream_(&stream) {}

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return stream_->async_read_some(buffers, std::forward<Token>(token));
    }

private:
    Stream* stream_;
};

// Writes one frame: `prefix` then `body`, gathered in one write.
template <typename Stream>
boost::asio::awaitable<boost::system::error_code> write_frame(Stream& stream, std::array<std::uint8_t, 4> prefix,
                                                              std::span<const std::uint8_t> body) {
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(prefix),
                                                           boost::asio::buffer(body.data(), body.size())};
    auto [ec, written] = co_await boost::asio::async_write(stream, buffers,
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
}

// Service side: one encoded ServiceEvent. A failed write loses the message without
// notice; the reading side is where a broken pipe is noticed.
template <typename Stream>
boost::asio::awaitable<void> send_ipc_data(Stream& stream, std::span<const std::uint8_t> body) {
    co_await write_frame(stream, length_prefix_le(body.size()), body);
}

// Capture side: encodes and writes one event; the first write failure is the result.
template <typename Stream>
boost::asio::awaitable<Result<void>> send_capture_task_event(Stream& stream, const CaptureTaskEvent& event) {
    const std::vector<std::uint8_t> body = to_cbor_bytes(event);
    const auto ec = co_await write_frame(stream, length_prefix_be(body.size()), body);
    if (ec) co_return fail("Failed to write to the service: " + ec.message());
    co_return Result<void>{};
}

// Capture side: a desktop event for one client, or for every client without an id.
template <typename Stream>
boost::asio::awaitable<Result<void>> send_desktop_event(Stream& stream, std::optional<std::uint64_t> client_id,
                                                        DesktopEvent event) {
    CaptureTaskEvent wrapped{CaptureTaskEvent::RelayedDesktopEvent{client_id, std::move(event)}};
    auto sent = co_await send_capture_task_event(stream, wrapped);
    co_return sent;
}

template <typename Stream>
using ServiceFrameReader = MessageReader<Stream, LittleEndianFrames>;
template <typename Stream>
using CaptureFrameReader = MessageReader<Stream, BigEndianFrames>;

// The next event from `reader`: nothing for a frame to skip (an empty frame, or one
// that does not decode as `Event`, which `log_failure` is given); an error once the
// pipe has ended or a read failed (an abandoned read fails too, keeping its progress).
template <typename Event, typename Reader, typename LogFailure>
boost::asio::awaitable<Result<std::optional<Event>>> read_pipe_event(Reader& reader, LogFailure log_failure) {
    auto frame = co_await reader.read();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return fail("The pipe was closed");
    if ((*frame)->empty()) co_return std::optional<Event>();
    auto event = Event::from_cbor_bytes(**frame);
    if (!event) {
        log_failure(event.error());
        co_return std::optional<Event>();
    }
    co_return std::optional<Event>(std::move(*event));
}

}  // namespace tarnwick::ipc
