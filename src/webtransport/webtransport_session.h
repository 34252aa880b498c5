#pragma once

// One WebTransport session of an HTTP/3 connection, and the streams the client opens
// for it. Strand only.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "h3/webtransport_capsule.h"

namespace tarnwick::webtransport {

class Http3Connection;

// The bytes of one WebTransport stream the client opened, kept until the session's user
// reads them.
struct WebTransportStream {
    enum class State {
        waiting,  // its session has not been established yet
        open,     // handed to its session
        reset,    // the client abandoned it; its unread bytes are gone
    };
    std::uint64_t session_id = 0;
    bool bidirectional = false;
    State state = State::open;
    std::deque<std::uint8_t> bytes;
    bool fin = false;  // the client ended it after `bytes`
};

class WebTransportSession : public std::enable_shared_from_this<WebTransportSession> {
public:
    enum class State {
        open,
        closed_by_client,  // a close capsule, the end of the CONNECT stream or a malformed capsule
        closed_by_us,
        connection_gone,
    };

    // Told what happens on the session, on the strand and outside the connection's
    // reading of a packet.
    class Visitor {
    public:
        virtual ~Visitor() = default;
        // Something arrived: a stream, bytes, the end or reset of a stream.
        virtual void on_incoming() = 0;
        // Sent bytes were acknowledged, or a stream closed: writers waiting for room in a
        // send buffer may go on.
        virtual void on_writable() = 0;
        // The session ended, once: how it ended is state(); the code and reason are the
        // client's when it closed the session.
        virtual void on_closed(std::uint32_t code, const std::string& reason) = 0;
    };

    WebTransportSession(std::shared_ptr<Http3Connection> connection, std::uint64_t id)
        : connection_(std::move(connection)), id_(id) {}

    std::uint64_t id() const { return id_; }
    State state() const { return state_; }
    void set_visitor(std::weak_ptr<Visitor> visitor) { visitor_ = std::move(visitor); }
    // Whether the QUIC connection under the session is still open.
    bool connection_open() const;

    // The oldest stream of that direction the client opened for the session and that was
    // not taken yet.
    std::optional<std::int64_t> take_stream(bool bidirectional);

    struct ReadResult {
        std::size_t size = 0;
        bool fin = false;    // every byte was read and the client ended the stream
        bool reset = false;  // the client abandoned the stream; its unread bytes are gone
    };
    // Copies buffered bytes out; only then does the client get the flow-control credit
    // for them back.
    ReadResult read_stream(std::int64_t stream_id, std::span<std::uint8_t> out);
    // Tells the client to stop sending on the stream (STOP_SENDING with the HTTP/3 code
    // of a WebTransport code) and forgets what it sent and was not read.
    void stop_sending(std::int64_t stream_id, std::uint32_t code);
    // Nothing more will be read from the stream: what is buffered is let go, and a client
    // that has not ended its direction is told to stop sending (code 0), so that neither
    // side keeps the stream for good.
    void release_receive(std::int64_t stream_id);
    // Abandons our half of the stream (RESET_STREAM, same code mapping).
    void reset_stream(std::int64_t stream_id, std::uint32_t code);
    // Queues bytes on a stream of the client's that we may answer on, and its FIN after
    // them when `fin`. False when the connection or the stream is closed.
    bool write_stream(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin);
    // Bytes queued on that stream and not yet acknowledged; none once the stream is
    // closed or when it is not ours to write.
    std::optional<std::size_t> unacknowledged(std::int64_t stream_id) const;

    // Ends the session from our side: a close capsule, then FIN on the CONNECT stream.
    // The connection stays open so that the client can read them.
    void close(std::uint32_t code, std::string_view reason);
    // Closes the connection with an application close once what was queued had a few
    // round trips to reach the client.
    void close_connection_soon(std::uint64_t error_code, std::string reason);
    // The client proved who it is: its connection is counted as authenticated.
    void mark_authenticated();

private:
    friend class Http3Connection;

    // The one place where the session ends, whichever way: the first call decides the
    // state. The visitor hears of it at once, or for a close by the client once what
    // answers its packet was sent (see report_closed()).
    void end(State how, h3::CloseSession close);
    // Tells the visitor that the session ended, once.
    void report_closed();
    void report_incoming();
    void report_writable();

    const std::shared_ptr<Http3Connection> connection_;
    const std::uint64_t id_;
    std::weak_ptr<Visitor> visitor_;
    State state_ = State::open;
    h3::CloseSession close_;
    bool close_reported_ = false;
    std::deque<std::int64_t> uni_;
    std::deque<std::int64_t> bidi_;
};

}  // namespace tarnwick::webtransport
