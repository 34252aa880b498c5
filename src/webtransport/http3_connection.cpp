/*
 * Runs HTTP/3 and WebTransport on top of one QUIC connection. Incoming bytes are routed by the
 * kind of their stream: control and QPACK streams go to their parsers, CONNECT requests are
 * answered and become sessions, and WebTransport streams are buffered until a session reads them.
 * Errors and stream shutdowns found while a packet is read are noted first and applied in
 * on_packet_read; on_packet_answered then tells the visitor and the sessions. Flow-control credit
 * for buffered bytes goes back when they are read or dropped, so a slow reader holds the client
 * back.
 */
#include "webtransport/http3_connection.h"

#include <algorithm>
#include <utility>

#include "core/logging.h"
#include "h3/h3_frame.h"
#include "h3/webtransport_connect.h"
#include "h3/webtransport_error_code.h"

namespace tarnwick::webtransport {

namespace {

constexpr std::size_t max_control_frame = 16 << 10;
constexpr std::size_t max_request_frame = 64 << 10;
constexpr std::size_t max_capsule = 64 << 10;
constexpr std::size_t max_field_section = 64 << 10;
// Streams that name a session whose CONNECT has not been answered yet wait, within
// these limits; a browser caps them at the same count.
constexpr std::size_t max_waiting_streams = 24;
// Summed over all waiting streams of a connection, not per stream: 1 << 20 is 1048576 bytes.
constexpr std::size_t max_waiting_bytes = 1 << 20;
// WEBTRANSPORT_BUFFERED_STREAM_REJECTED.
constexpr std::uint64_t buffered_stream_rejected = 0x3994bd84;

const auto& log() {
    static const auto logger = logging::logger("tarnwick::webtransport::quic");
    return logger;
}

// QUIC puts the initiator in bit 0 of a stream id and the direction in bit 1: 0, 4 and 8 are
// bidirectional streams of the client, 2, 6 and 10 its unidirectional ones, and 3 is a
// unidirectional stream of ours.
bool is_client_stream(std::int64_t stream_id) { return (stream_id & 1) == 0; }
bool is_bidirectional(std::int64_t stream_id) { return (stream_id & 2) == 0; }

}  // namespace

// Returns null when either QPACK half cannot be set up. The connection has to be owned by a
// shared_ptr, because settle_waiting calls shared_from_this() for each new session.
std::shared_ptr<Http3Connection> Http3Connection::create(std::shared_ptr<quic::Connection> connection,
                                                         std::weak_ptr<Visitor> visitor) {
    auto decoder = h3::QpackDecoder::create();
    auto encoder = h3::QpackEncoder::create();
    if (!decoder || !encoder) {
        log()->warn("cannot set up QPACK for a connection");
        return nullptr;
    }
    return std::shared_ptr<Http3Connection>(
        new Http3Connection(std::move(connection), std::move(visitor), std::move(*decoder), std::move(*encoder)));
}

Http3Connection::Http3Connection(std::shared_ptr<quic::Connection> connection, std::weak_ptr<Visitor> visitor,
                                 h3::QpackDecoder decoder, h3::QpackEncoder encoder)
    : quic_(std::move(connection)),
      visitor_(std::move(visitor)),
      qpack_decoder_(std::move(decoder)),
      qpack_encoder_(std::move(encoder)),
      control_reader_(max_control_frame) {}

// Only noted here; on_packet_read opens our control stream once the packet has been processed.
void Http3Connection::on_handshake_completed() { handshake_completed_ = true; }

// Every byte but a WebTransport stream's is consumed at once (the parsers keep what they
// need, within their limits), so its credit goes straight back.
void Http3Connection::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
    // Bytes that went into a WebTransport stream's buffer. If 1200 bytes open such a stream and
    // its header takes 3, then 1197 are kept and the credit for 3 returns now. After a connection
    // error nothing is kept, so the whole chunk's credit returns.
    std::size_t kept = 0;
    if (!h3_error_ && is_client_stream(stream_id)) {
        auto& stream = receive_streams_[stream_id];
        kept = is_bidirectional(stream_id) ? on_bidi_data(stream_id, stream, data, fin)
                                           : on_uni_data(stream_id, stream, data, fin);
    }
    quic_->give_back_credit(stream_id, data.size() - kept);
    // Credit for buffered bytes that were dropped while this chunk was handled. The exchange
    // zeroes the counter so that no byte is given back twice.
    quic_->give_back_connection_credit(std::exchange(released_credit_, 0));
}

void Http3Connection::on_stream_reset(std::int64_t stream_id) {
    on_webtransport_stream_reset(stream_id);
    quic_->give_back_connection_credit(std::exchange(released_credit_, 0));
}

// Only the parsing state goes. Buffered bytes live in webtransport_streams_, so a session can
// still read them after QUIC has closed the stream.
void Http3Connection::on_stream_closed(std::int64_t stream_id) { receive_streams_.erase(stream_id); }

void Http3Connection::on_send_progress() { writable_event_ = true; }

// Applies what was decided while the packet was read: our control stream, a connection
// error, stream shutdowns.
void Http3Connection::on_packet_read() {
    // Tried after each packet until the stream exists. The error check follows this block, so a
    // failure to open it closes the connection in the same call.
    if (handshake_completed_ && !control_stream_ && !h3_error_) {
        control_stream_ = quic_->open_uni_stream();
        if (!control_stream_) {
            fail(h3::H3Error{h3::H3_GENERAL_PROTOCOL_ERROR, "the client allows no stream of ours"});
        } else {
            quic_->write(*control_stream_, h3::server_control_stream_preface(), false);
        }
    }
    // Closing the connection ends its streams too, so the queued stops and resets below are not
    // sent.
    if (h3_error_) {
        log()->debug("closing a connection: {}", h3_error_->message);
        quic_->close(h3_error_->code, h3_error_->message);
        return;
    }
    for (auto [stream_id, code] : std::exchange(stop_reading_, {})) quic_->stop_sending(stream_id, code);
    // What was sent stays until the stream closes: QUIC may still point into it.
    for (auto [stream_id, code] : std::exchange(reset_, {})) quic_->abort_stream(stream_id, code);
    quic_->give_back_connection_credit(std::exchange(released_credit_, 0));
}

// Tells the sessions what the last packet brought.
void Http3Connection::on_packet_answered() {
    // The lists are taken out before any callback runs, so events that a callback causes wait for
    // the next round instead of changing a vector under iteration. New sessions are announced
    // before their activity, and closures come after it, so a session hears of its last data
    // first.
    auto established = std::exchange(established_events_, {});
    auto activity = std::exchange(activity_events_, {});
    auto closed = std::exchange(closed_events_, {});
    // Several chunks in one packet can queue the same session more than once: 4, 0, 4 becomes 0,
    // 4, and each is told once.
    std::sort(activity.begin(), activity.end());
    activity.erase(std::unique(activity.begin(), activity.end()), activity.end());
    for (const auto& session : established) {
        // Both checks are repeated for each session, since an earlier callback may have released
        // the visitor or closed the connection.
        auto visitor = visitor_.lock();
        if (visitor && quic_->is_open()) visitor->on_session_established(session);
    }
    for (auto session_id : activity) {
        auto found = this->session(session_id);
        if (found && quic_->is_open()) found->report_incoming();
    }
    for (const auto& session : closed) {
        if (quic_->is_open()) session->report_closed();
    }
    if (std::exchange(writable_event_, false) && quic_->is_open()) {
        // A copy, because a callback may lead to changes in sessions_. The event does not say
        // which stream moved, so each session is told.
        auto sessions = sessions_;
        for (const auto& [id, session] : sessions) session->report_writable();
    }
}

// All sessions are marked as gone before the first one is told, so a callback that looks at
// another session does not find it still open.
void Http3Connection::on_closed() {
    auto sessions = std::exchange(sessions_, {});
    for (const auto& [id, session] : sessions) session->end(WebTransportSession::State::connection_gone, {});
    for (const auto& [id, session] : sessions) session->report_closed();
}

// Returns how many bytes were kept, which is zero for anything but a WebTransport stream. While
// the kind is undecided the header reader takes its bytes from the front of `data`; what is left
// belongs to the stream's content.
std::size_t Http3Connection::on_uni_data(std::int64_t stream_id, RequestStream& stream,
                                         std::span<const std::uint8_t> data, bool fin) {
    using Kind = RequestStream::Kind;
    if (stream.kind == Kind::undecided) {
        auto header = stream.uni.feed(data);
        if (!header) {
            fail(header.error());
            return 0;
        }
        if (!*header) return 0;
        switch ((*header)->kind) {
            case h3::UniStreamKind::control:
                // A client may open one stream of this kind. The exchange tests and marks in one
                // step, and the flag stays set, so a later duplicate is caught as well.
                if (std::exchange(have_peer_control_, true)) {
                    fail(h3::H3Error{h3::H3_STREAM_CREATION_ERROR, "second control stream"});
                    return 0;
                }
                stream.kind = Kind::control;
                break;
            case h3::UniStreamKind::qpack_encoder:
                if (std::exchange(have_peer_encoder_, true)) {
                    fail(h3::H3Error{h3::H3_STREAM_CREATION_ERROR, "second QPACK encoder stream"});
                    return 0;
                }
                stream.kind = Kind::qpack_encoder;
                break;
            case h3::UniStreamKind::qpack_decoder:
                if (std::exchange(have_peer_decoder_, true)) {
                    fail(h3::H3Error{h3::H3_STREAM_CREATION_ERROR, "second QPACK decoder stream"});
                    return 0;
                }
                stream.kind = Kind::qpack_decoder;
                break;
            case h3::UniStreamKind::webtransport:
                adopt_stream(stream_id, stream, (*header)->session_id, false);
                break;
            case h3::UniStreamKind::unknown:
                // HTTP/3 lets peers open streams of unknown types, so this costs only the stream:
                // the client is asked to stop and further bytes are ignored.
                stream.kind = Kind::discarded;
                stop_reading_.emplace_back(stream_id, h3::H3_STREAM_CREATION_ERROR);
                return 0;
        }
    }
    if (stream.kind == Kind::webtransport) return keep_bytes(stream_id, data, fin);
    h3::H3Result<void> result;
    switch (stream.kind) {
        case Kind::control: {
            h3::ControlEvents events;
            result = control_reader_.feed(data, events);
            // The first SETTINGS releases the requests that on_bidi_data held back. Each block is
            // moved into a local first, because answer_request gets only a view of it, and the
            // loop stops answering once one of them has caused a connection error.
            if (events.settings && !peer_settings_) {
                peer_settings_ = events.settings;
                for (auto& [id, waiting] : receive_streams_) {
                    if (!waiting.held_header_block || h3_error_) continue;
                    auto block = std::move(*waiting.held_header_block);
                    waiting.held_header_block.reset();
                    answer_request(id, waiting, block);
                }
            }
            break;
        }
        case Kind::qpack_encoder:
            result = qpack_decoder_.read_encoder_stream(data);
            break;
        case Kind::qpack_decoder:
            result = qpack_encoder_.read_decoder_stream(data);
            break;
        default:
            return 0;
    }
    if (!result) {
        fail(result.error());
        return 0;
    }
    // The control and QPACK streams must last as long as the connection. Discarded streams have
    // returned above, so their end does no harm.
    if (fin) fail(h3::H3Error{h3::H3_CLOSED_CRITICAL_STREAM, "peer ended a critical stream"});
    return 0;
}

std::size_t Http3Connection::on_bidi_data(std::int64_t stream_id, RequestStream& stream,
                                          std::span<const std::uint8_t> data, bool fin) {
    using Kind = RequestStream::Kind;
    // Bytes the header reader consumed before it knew that the stream is a request. They belong to
    // the first frame, so they are fed to the request parser ahead of the rest of `data`.
    std::vector<std::uint8_t> replay;
    if (stream.kind == Kind::undecided) {
        auto header = stream.bidi.feed(data);
        if (!header) {
            fail(header.error());
            return 0;
        }
        if (!*header) {
            // The stream ended before its kind was known, so there is no request to answer and no
            // session to give it to.
            if (fin) reset_.emplace_back(stream_id, h3::H3_REQUEST_INCOMPLETE);
            return 0;
        }
        if ((*header)->kind == h3::BidiStreamKind::webtransport) {
            adopt_stream(stream_id, stream, (*header)->session_id, true);
        } else {
            stream.kind = Kind::request;
            stream.request.emplace(max_request_frame, max_capsule);
            replay = std::move((*header)->replay);
        }
    }
    if (stream.kind == Kind::webtransport) return keep_bytes(stream_id, data, fin);
    // A discarded stream ends up here: its bytes are ignored and, as none are kept, their credit
    // returns.
    if (stream.kind != Kind::request) return 0;
    h3::RequestEvents events;
    auto result = stream.request->feed(replay, events);
    if (result) result = stream.request->feed(data, events);
    if (result && fin) result = stream.request->finish();
    // A session's id is the stream id of its CONNECT, so this finds one only after the request was
    // accepted. It runs before the result is checked, so a close capsule that arrived ahead of a
    // parse error still counts.
    if (auto found = session(static_cast<std::uint64_t>(stream_id))) {
        for (const auto& capsule : events.capsules) {
            if (capsule.type != h3::capsule_type::close_webtransport_session) continue;
            auto close = h3::decode_close_session(capsule.payload);
            // A close capsule that cannot be decoded still ends the session, with a default
            // CloseSession in place of the client's code and reason.
            found->end(WebTransportSession::State::closed_by_client, close ? std::move(*close) : h3::CloseSession{});
        }
        // A browser ends a session with a close capsule and FIN, or FIN alone.
        if (fin || !result) found->end(WebTransportSession::State::closed_by_client, h3::CloseSession{});
    }
    if (!result) {
        auto code = result.error().code;
        // A malformed or cut-off message harms only its own stream; other errors mean that the
        // HTTP/3 framing is broken and end the connection.
        if (code == h3::H3_MESSAGE_ERROR || code == h3::H3_REQUEST_INCOMPLETE) {
            stream.kind = Kind::discarded;
            reset_.emplace_back(stream_id, code);
        } else {
            fail(result.error());
        }
        return 0;
    }
    if (!events.header_block) return 0;
    // QUIC keeps no order between streams, so a CONNECT can overtake the SETTINGS on the control
    // stream. The block is stored until on_uni_data sees them.
    if (!peer_settings_) {
        stream.held_header_block = std::move(*events.header_block);
        return 0;
    }
    answer_request(stream_id, stream, *events.header_block);
    return 0;
}

void Http3Connection::answer_request(std::int64_t stream_id, RequestStream& stream,
                                     std::span<const std::uint8_t> header_block) {
    // A request is answered once; a later header block on the same stream changes nothing.
    if (stream.answered) return;
    stream.answered = true;
    // Settle holds a reference to this flag and reads it when the function returns, so each early
    // return below counts as a refusal. The flag is declared first so that it outlives the guard.
    auto established = false;
    // Streams that waited for this request learn its fate whichever way it goes.
    struct Settle {
        Http3Connection& connection;
        std::int64_t stream_id;
        bool& established;
        ~Settle() { connection.settle_waiting(static_cast<std::uint64_t>(stream_id), established); }
    } settle{*this, stream_id, established};
    auto headers = qpack_decoder_.decode(stream_id, header_block, max_field_section);
    if (!headers) {
        // A field section above the limit is refused with its stream. Other decoding errors end
        // the connection, because all requests share the QPACK state.
        if (headers.error().code == h3::H3_EXCESSIVE_LOAD) {
            stream.kind = RequestStream::Kind::discarded;
            reset_.emplace_back(stream_id, h3::H3_EXCESSIVE_LOAD);
        } else {
            fail(headers.error());
        }
        return;
    }
    auto request = h3::check_connect_request(*headers);
    if (!request) {
        stream.kind = RequestStream::Kind::discarded;
        if (request.error().code == h3::H3_REQUEST_REJECTED) {
            // A well-formed request for something we do not serve gets a plain answer;
            // the rest of it is of no interest.
            respond(stream_id, h3::HeaderList{{":status", "404"}}, true);
            // The answer is complete without the rest of the request, so the client is told to
            // stop sending, with a code that signals no failure.
            stop_reading_.emplace_back(stream_id, h3::H3_NO_ERROR);
        } else {
            reset_.emplace_back(stream_id, request.error().code);
        }
        return;
    }
    // No FIN: the CONNECT stream stays open as long as the session, and close_session later writes
    // its capsule there.
    respond(stream_id, h3::connect_response_headers(true), false);
    // respond() reports an encoding failure only through the connection error, so the session
    // counts as established only if there is none.
    established = !h3_error_;
}

void Http3Connection::respond(std::int64_t stream_id, const h3::HeaderList& headers, bool fin) {
    auto block = qpack_encoder_.encode(stream_id, headers);
    if (!block) {
        fail(block.error());
        return;
    }
    quic_->write(stream_id, h3::encode_headers_frame(*block), fin);
}

// Queues the refusal for on_packet_read. On a client's unidirectional stream we have no sending
// side to reset, so asking the client to stop is all that can be done.
void Http3Connection::reject_stream(std::int64_t stream_id, bool bidirectional) {
    if (bidirectional) {
        reset_.emplace_back(stream_id, buffered_stream_rejected);
    } else {
        stop_reading_.emplace_back(stream_id, buffered_stream_rejected);
    }
}

std::shared_ptr<WebTransportSession> Http3Connection::session(std::uint64_t session_id) const {
    auto found = sessions_.find(session_id);
    return found == sessions_.end() ? nullptr : found->second;
}

// Decides what becomes of a stream that names a session: open if the session exists, waiting if
// its CONNECT may still be accepted, discarded if that was refused or too many streams wait. The
// caller then passes the rest of the chunk to keep_bytes, so the entry has to exist by then.
void Http3Connection::adopt_stream(std::int64_t stream_id, RequestStream& stream, std::uint64_t session_id,
                                   bool bidirectional) {
    using State = WebTransportStream::State;
    if (auto found = session(session_id)) {
        stream.kind = RequestStream::Kind::webtransport;
        webtransport_streams_[stream_id] = WebTransportStream{session_id, bidirectional, State::open, {}, false};
        // Ours to answer on.
        if (bidirectional) quic_->write(stream_id, {}, false);
        (bidirectional ? found->bidi_ : found->uni_).push_back(stream_id);
        activity_events_.push_back(session_id);
        return;
    }
    // A request already answered without a session will never become one.
    if (refused_sessions_.contains(session_id) || waiting_streams_.size() >= max_waiting_streams) {
        stream.kind = RequestStream::Kind::discarded;
        reject_stream(stream_id, bidirectional);
        return;
    }
    stream.kind = RequestStream::Kind::webtransport;
    webtransport_streams_[stream_id] = WebTransportStream{session_id, bidirectional, State::waiting, {}, false};
    waiting_streams_.push_back(stream_id);
}

std::size_t Http3Connection::keep_bytes(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
    auto found = webtransport_streams_.find(stream_id);
    // The entry is gone once a session has stopped reading. Returning zero drops late bytes and
    // gives their credit back at once.
    if (found == webtransport_streams_.end()) return 0;
    auto& stream = found->second;
    stream.bytes.insert(stream.bytes.end(), data.begin(), data.end());
    // Set even when the chunk is empty, since a FIN can arrive alone and the reader still has to
    // learn of the end.
    if (fin) stream.fin = true;
    if (stream.state != WebTransportStream::State::waiting) {
        activity_events_.push_back(stream.session_id);
        return data.size();
    }
    waiting_bytes_ += data.size();
    // Only the stream that crossed the limit is dropped: with 1048000 bytes waiting, 1200 more
    // make 1049200, above 1048576. The others go on waiting.
    if (waiting_bytes_ > max_waiting_bytes) {
        // The bytes just kept are counted as kept and released here, so the credit
        // balance stays right.
        bool bidirectional = stream.bidirectional;
        // Erases the entry that `stream` refers to, which is why the direction was copied
        // beforehand.
        drop_waiting(stream_id);
        receive_streams_[stream_id].kind = RequestStream::Kind::discarded;
        reject_stream(stream_id, bidirectional);
    }
    return data.size();
}

// Keeps waiting_bytes_ equal to the bytes buffered by the streams in waiting_streams_. The credit
// is collected in released_credit_ and returned by the handler of the current event.
void Http3Connection::drop_waiting(std::int64_t stream_id) {
    auto found = webtransport_streams_.find(stream_id);
    if (found == webtransport_streams_.end()) return;
    waiting_bytes_ -= found->second.bytes.size();
    released_credit_ += found->second.bytes.size();
    webtransport_streams_.erase(found);
    std::erase(waiting_streams_, stream_id);
}

// Ends the wait of the streams that named this session. If streams 2 and 6 wait for session 0 and
// stream 10 for session 4, settling 0 opens or rejects 2 and 6 and leaves 10 alone.
void Http3Connection::settle_waiting(std::uint64_t session_id, bool established) {
    // Collected first, because the loop below removes entries from waiting_streams_.
    std::vector<std::int64_t> settled;
    for (auto stream_id : waiting_streams_) {
        if (webtransport_streams_.at(stream_id).session_id == session_id) settled.push_back(stream_id);
    }
    // Remembered so that adopt_stream rejects later streams for this id at once instead of letting
    // them wait for an answer that has already been given.
    if (!established) refused_sessions_.insert(session_id);
    std::shared_ptr<WebTransportSession> session;
    if (established) {
        session = std::make_shared<WebTransportSession>(shared_from_this(), session_id);
        sessions_[session_id] = session;
    }
    for (auto stream_id : settled) {
        auto& stream = webtransport_streams_.at(stream_id);
        if (!established) {
            bool bidirectional = stream.bidirectional;
            drop_waiting(stream_id);
            receive_streams_[stream_id].kind = RequestStream::Kind::discarded;
            reject_stream(stream_id, bidirectional);
            continue;
        }
        stream.state = WebTransportStream::State::open;
        // The same empty write as in adopt_stream, put off until now because a waiting stream
        // could still have been rejected.
        if (stream.bidirectional) quic_->write(stream_id, {}, false);
        // The bytes stay buffered for the session to read; they just stop counting against the
        // limit for waiting streams.
        waiting_bytes_ -= stream.bytes.size();
        std::erase(waiting_streams_, stream_id);
        (stream.bidirectional ? session->bidi_ : session->uni_).push_back(stream_id);
    }
    if (established) {
        // Activity is queued as well, so that right after the announcement the session reports the
        // streams that arrived before it existed.
        established_events_.push_back(session);
        activity_events_.push_back(session_id);
    }
}

void Http3Connection::on_webtransport_stream_reset(std::int64_t stream_id) {
    auto found = webtransport_streams_.find(stream_id);
    if (found == webtransport_streams_.end()) return;
    auto& stream = found->second;
    // No session has seen a waiting stream, so it vanishes without a report. An open one keeps its
    // entry, marked as reset and without its unread bytes, until a read has passed the reset on.
    if (stream.state == WebTransportStream::State::waiting) {
        drop_waiting(stream_id);
        return;
    }
    released_credit_ += stream.bytes.size();
    stream.bytes.clear();
    stream.state = WebTransportStream::State::reset;
    activity_events_.push_back(stream.session_id);
}

WebTransportSession::ReadResult Http3Connection::read_stream(std::int64_t stream_id, std::span<std::uint8_t> out) {
    using State = WebTransportStream::State;
    auto found = webtransport_streams_.find(stream_id);
    // A stream without an entry reads as ended, which is also what a reader gets when it asks
    // again after the end or after a reset.
    if (found == webtransport_streams_.end() || found->second.state == State::waiting) {
        return WebTransportSession::ReadResult{0, true};
    }
    auto& stream = found->second;
    if (stream.state == State::reset) {
        webtransport_streams_.erase(found);
        return WebTransportSession::ReadResult{0, false, true};
    }
    // With 5 bytes and a FIN buffered and room for 3, the first read returns 3 without the end and
    // the second returns 2 with it. A size of zero without the end means that nothing has arrived
    // yet.
    auto size = std::min(out.size(), stream.bytes.size());
    std::copy_n(stream.bytes.begin(), size, out.begin());
    stream.bytes.erase(stream.bytes.begin(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(size));
    WebTransportSession::ReadResult result{size, stream.fin && stream.bytes.empty(), false};
    // After this erase `stream` refers to nothing, so the lines below use only stream_id and size.
    if (result.fin) webtransport_streams_.erase(found);
    if (size > 0 && quic_->is_open()) {
        // The client may send more only now that the bytes have left the buffer; the flush sends
        // the new credit without waiting for another packet.
        quic_->give_back_credit(stream_id, size);
        quic_->flush();
    }
    return result;
}

// For a reader that is done with the stream, at whatever point. Unless the client has already
// ended or reset its direction, it is asked to stop with code 0.
void Http3Connection::release_receive(std::int64_t stream_id) {
    auto found = webtransport_streams_.find(stream_id);
    // Read to its end or reset: nothing is kept.
    if (found == webtransport_streams_.end()) return;
    if (found->second.state == WebTransportStream::State::reset) {
        webtransport_streams_.erase(found);
        return;
    }
    if (!found->second.fin) {
        stop_sending(stream_id, 0);
        return;
    }
    // The client has ended its direction already; a STOP_SENDING would only race its FIN.
    const auto unread = found->second.bytes.size();
    webtransport_streams_.erase(found);
    if (quic_->is_open()) {
        // Only the connection's credit matters here: after the FIN the stream itself will carry
        // nothing more.
        quic_->give_back_connection_credit(unread);
        quic_->flush();
    }
}

void Http3Connection::stop_sending(std::int64_t stream_id, std::uint32_t code) {
    if (!quic_->is_open()) return;
    auto found = webtransport_streams_.find(stream_id);
    // With the entry gone, bytes still on their way are dropped by keep_bytes. The unread ones
    // have to be credited here, since no read will do it any more.
    if (found != webtransport_streams_.end()) {
        auto unread = found->second.bytes.size();
        if (found->second.state == WebTransportStream::State::waiting) waiting_bytes_ -= unread;
        std::erase(waiting_streams_, stream_id);
        webtransport_streams_.erase(found);
        quic_->give_back_connection_credit(unread);
    }
    // Maps the application's 32-bit code into the range of HTTP/3 error codes that WebTransport
    // reserves for it.
    quic_->stop_sending(stream_id, h3::to_http3_error_code(code));
    quic_->flush();
}

// Leaves the entry in webtransport_streams_ alone, so what the client has sent can still be read.
void Http3Connection::reset_stream(std::int64_t stream_id, std::uint32_t code) {
    if (!quic_->is_open()) return;
    quic_->reset_stream(stream_id, h3::to_http3_error_code(code));
    quic_->flush();
}

bool Http3Connection::write_stream(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin) {
    auto state = quic_->send_state(stream_id);
    // False means that nothing was queued: the stream has no sending side any more, or its FIN was
    // already written and nothing may follow it.
    if (!state || state->fin) return false;
    quic_->write(stream_id, std::move(bytes), fin);
    quic_->flush();
    return true;
}

std::optional<std::size_t> Http3Connection::unacknowledged(std::int64_t stream_id) const {
    auto state = quic_->send_state(stream_id);
    // No value means that the stream has no send state, which differs from zero, where everything
    // written has been acknowledged.
    if (!state) return std::nullopt;
    return state->unacknowledged;
}

void Http3Connection::close_session(WebTransportSession& session, std::uint32_t code, std::string_view reason) {
    if (!quic_->is_open()) return;
    // The state changes before anything is sent, so the session counts as closed by us even if the
    // capsule can no longer go out.
    session.end(WebTransportSession::State::closed_by_us, h3::CloseSession{code, std::string(reason)});
    const auto stream_id = static_cast<std::int64_t>(session.id());
    // Our side of the CONNECT stream has already ended, so a capsule could not follow.
    if (auto state = quic_->send_state(stream_id); state && state->fin) return;
    auto capsule = h3::encode_close_session_capsule(code, reason);
    // The capsule travels inside a DATA frame on the CONNECT stream, and the FIN goes with it
    // because nothing may come after a close.
    quic_->write(stream_id, h3::encode_data_frame(capsule), true);
    quic_->flush();
}

}  // namespace tarnwick::webtransport
