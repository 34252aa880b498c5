#pragma once

// The HTTP/3 side of one QUIC connection: our control stream with SETTINGS, the
// client's control and QPACK streams, request streams and the extended CONNECT that
// opens a WebTransport session, and the WebTransport streams' bytes until their
// session's user reads them. Strand only.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "h3/h3_error.h"
#include "h3/h3_settings.h"
#include "h3/h3_stream_reader.h"
#include "h3/qpack_codec.h"
#include "h3/webtransport_capsule.h"
#include "h3/webtransport_stream_signal.h"
#include "quic/connection.h"
#include "webtransport/webtransport_session.h"

namespace tarnwick::webtransport {

class Http3Connection final : public quic::ConnectionVisitor, public std::enable_shared_from_this<Http3Connection> {
public:
    // Told of every session the connection establishes.
    class Visitor {
    public:
        virtual ~Visitor() = default;
        // A CONNECT was answered 200. Called once the answer was sent; the session's own
        // visitor is best set here.
        virtual void on_session_established(const std::shared_ptr<WebTransportSession>& session) = 0;
    };

    // None when QPACK cannot be set up.
    static std::shared_ptr<Http3Connection> create(std::shared_ptr<quic::Connection> connection,
                                                   std::weak_ptr<Visitor> visitor);

    // quic::ConnectionVisitor
    void on_handshake_completed() override;
    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) override;
    void on_stream_reset(std::int64_t stream_id) override;
    void on_stream_closed(std::int64_t stream_id) override;
    void on_send_progress() override;
    void on_packet_read() override;
    void on_packet_answered() override;
    void on_closed() override;

private:
    friend class WebTransportSession;

    // What we know of one stream the client opened.
    struct RequestStream {
        enum class Kind { undecided, control, qpack_encoder, qpack_decoder, request, webtransport, discarded };
        Kind kind = Kind::undecided;
        h3::UniStreamSignalParser uni;
        h3::BidiStreamSignalParser bidi;
        std::optional<h3::RequestStreamReader> request;
        // A request that came before the client's SETTINGS waits for them.
        std::optional<std::vector<std::uint8_t>> held_header_block;
        bool answered = false;
    };

    Http3Connection(std::shared_ptr<quic::Connection> connection, std::weak_ptr<Visitor> visitor,
                    h3::QpackDecoder decoder, h3::QpackEncoder encoder);

    void fail(h3::H3Error error) {
        if (!h3_error_) h3_error_ = std::move(error);
    }
    // Each returns how many of the bytes were kept for a session's user.
    std::size_t on_uni_data(std::int64_t stream_id, RequestStream& stream, std::span<const std::uint8_t> data,
                            bool fin);
    std::size_t on_bidi_data(std::int64_t stream_id, RequestStream& stream, std::span<const std::uint8_t> data,
                             bool fin);
    void answer_request(std::int64_t stream_id, RequestStream& stream, std::span<const std::uint8_t> header_block);
    void respond(std::int64_t stream_id, const h3::HeaderList& headers, bool fin);
    // A stream was refused after the client sent on it.
    void reject_stream(std::int64_t stream_id, bool bidirectional);

    // WebTransport streams: adopted by their session, or waiting for it.
    void adopt_stream(std::int64_t stream_id, RequestStream& stream, std::uint64_t session_id, bool bidirectional);
    // The bytes' credit waits until the session's user read them.
    std::size_t keep_bytes(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
    void drop_waiting(std::int64_t stream_id);
    void settle_waiting(std::uint64_t session_id, bool established);
    void on_webtransport_stream_reset(std::int64_t stream_id);
    std::shared_ptr<WebTransportSession> session(std::uint64_t session_id) const;

    // For the sessions.
    WebTransportSession::ReadResult read_stream(std::int64_t stream_id, std::span<std::uint8_t> out);
    void stop_sending(std::int64_t stream_id, std::uint32_t code);
    void release_receive(std::int64_t stream_id);
    void reset_stream(std::int64_t stream_id, std::uint32_t code);
    bool write_stream(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin);
    std::optional<std::size_t> unacknowledged(std::int64_t stream_id) const;
    void close_session(WebTransportSession& session, std::uint32_t code, std::string_view reason);

    const std::shared_ptr<quic::Connection> quic_;
    const std::weak_ptr<Visitor> visitor_;
    h3::QpackDecoder qpack_decoder_;
    h3::QpackEncoder qpack_encoder_;
    std::map<std::int64_t, RequestStream> receive_streams_;
    bool handshake_completed_ = false;
    std::optional<std::int64_t> control_stream_;
    bool have_peer_control_ = false;
    bool have_peer_encoder_ = false;
    bool have_peer_decoder_ = false;
    h3::ControlStreamReader control_reader_;
    std::optional<h3::PeerSettings> peer_settings_;
    std::optional<h3::H3Error> h3_error_;
    // Stream shutdowns are not made from inside the reading of a packet but queued and
    // made once it was read.
    std::vector<std::pair<std::int64_t, std::uint64_t>> stop_reading_;
    std::vector<std::pair<std::int64_t, std::uint64_t>> reset_;

    // WebTransport. A stream's bytes stay here until the session's user reads them, and
    // only then is their flow-control credit given back, so the client cannot make us
    // hold more than its windows.
    std::map<std::int64_t, WebTransportStream> webtransport_streams_;
    std::map<std::uint64_t, std::shared_ptr<WebTransportSession>> sessions_;
    std::deque<std::int64_t> waiting_streams_;  // in the order they arrived
    // Requests answered without a session; their stream may be closed and forgotten by
    // the time a stream naming them arrives.
    std::set<std::uint64_t> refused_sessions_;
    std::size_t waiting_bytes_ = 0;
    // Connection-level credit of bytes dropped unread, given back after the packet.
    std::size_t released_credit_ = 0;

    // What the last packet brought, told once its answer was sent.
    std::vector<std::shared_ptr<WebTransportSession>> established_events_;
    std::vector<std::uint64_t> activity_events_;
    std::vector<std::shared_ptr<WebTransportSession>> closed_events_;
    bool writable_event_ = false;
};

}  // namespace tarnwick::webtransport
