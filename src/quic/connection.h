#pragma once

// What the layer above QUIC sees of one connection: streams, their flow-control credit
// and the connection's end. No QUIC or TLS library type appears here. Everything runs
// on the endpoint's strand.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::quic {

// Told what happens on one connection; the endpoint makes one per connection.
class ConnectionVisitor {
public:
    virtual ~ConnectionVisitor() = default;

    // Once, after the packet that completed the handshake was read.
    virtual void on_handshake_completed() = 0;
    // Bytes of a stream the client opened, in order; `fin` when they are its last. Their
    // flow-control credit stays taken until given back. Called while a packet is being
    // read: streams are not to be shut down from here, but from on_packet_read().
    virtual void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) = 0;
    // The client abandoned its half of the stream (RESET_STREAM). Same caveat.
    virtual void on_stream_reset(std::int64_t stream_id) = 0;
    // The stream is over in both directions and forgotten. Same caveat.
    virtual void on_stream_closed(std::int64_t stream_id) = 0;
    // Queued bytes were acknowledged, or a stream we wrote on closed: there is room again.
    virtual void on_send_progress() = 0;
    // Everything the last packet brought was handed over; streams may be shut down and
    // the connection closed now. What is queued here leaves right after.
    virtual void on_packet_read() = 0;
    // What answers the last packet was sent.
    virtual void on_packet_answered() = 0;
    // The connection left the open state (closing, draining or dropped); nothing more
    // happens on it. Posted, so never from inside another call of this interface.
    virtual void on_closed() = 0;
};

struct StreamSendState {
    std::size_t unacknowledged = 0;  // queued and not acknowledged yet
    bool fin = false;                // the FIN is queued
};

// The operations on one connection. Once it is no longer open they do nothing.
class Connection {
public:
    virtual ~Connection() = default;

    virtual bool is_open() const = 0;

    // Opens a unidirectional stream of ours; none when the client allows no more.
    virtual std::optional<std::int64_t> open_uni_stream() = 0;
    // Queues bytes on the stream, and its FIN after them when `fin`. The bytes are kept
    // until the client acknowledged them.
    virtual void write(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin) = 0;
    // None when nothing was ever queued on the stream, once the stream closed, and once
    // the connection is not open.
    virtual std::optional<StreamSendState> send_state(std::int64_t stream_id) const = 0;

    // STOP_SENDING: the client is to stop sending on the stream.
    virtual void stop_sending(std::int64_t stream_id, std::uint64_t code) = 0;
    // RESET_STREAM: our half of the stream is abandoned; nothing queued is sent anymore.
    virtual void reset_stream(std::int64_t stream_id, std::uint64_t code) = 0;
    // Both of the above.
    virtual void abort_stream(std::int64_t stream_id, std::uint64_t code) = 0;

    // Bytes of the stream were consumed: the client may send that many more on it and on
    // the connection.
    virtual void give_back_credit(std::int64_t stream_id, std::size_t bytes) = 0;
    // Bytes were dropped unread from a stream that is gone: the connection's share only.
    virtual void give_back_connection_credit(std::size_t bytes) = 0;

    // Sends what was queued. While a packet is being read, what is queued leaves once it
    // was, so there this does nothing.
    virtual void flush() = 0;

    // Closes at once with an application close.
    virtual void close(std::uint64_t error_code, std::string_view reason) = 0;
    // The same, once what was queued had a few round trips to reach the client.
    virtual void close_soon(std::uint64_t error_code, std::string reason) = 0;

    // The layer above accepted the client's credentials: the connection leaves the
    // strangers' budget for the authenticated one and is no longer closed for want of
    // them.
    virtual void mark_authenticated() = 0;
};

}  // namespace tarnwick::quic
