/*
 * Forwards a session's stream calls to the HTTP/3 connection beneath it, which does the reading
 * and writing. The session itself keeps the ids of streams not yet taken, how it ended, and a weak
 * link to its visitor. News runs the other way, through end() and the report functions, and is
 * dropped when the visitor no longer exists.
 */
#include "webtransport/webtransport_session.h"

#include <utility>

#include "webtransport/http3_connection.h"

namespace tarnwick::webtransport {

bool WebTransportSession::connection_open() const { return connection_->quic_->is_open(); }

// Popping the id hands each queued entry out once: with 4 and 8 queued, calls give 4, then 8, then
// nothing.
std::optional<std::int64_t> WebTransportSession::take_stream(bool bidirectional) {
    auto& queue = bidirectional ? bidi_ : uni_;
    if (queue.empty()) return std::nullopt;
    auto stream_id = queue.front();
    queue.pop_front();
    return stream_id;
}

WebTransportSession::ReadResult WebTransportSession::read_stream(std::int64_t stream_id, std::span<std::uint8_t> out) {
    return connection_->read_stream(stream_id, out);
}

void WebTransportSession::stop_sending(std::int64_t stream_id, std::uint32_t code) {
    connection_->stop_sending(stream_id, code);
}

void WebTransportSession::release_receive(std::int64_t stream_id) { connection_->release_receive(stream_id); }

void WebTransportSession::reset_stream(std::int64_t stream_id, std::uint32_t code) {
    connection_->reset_stream(stream_id, code);
}

bool WebTransportSession::write_stream(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin) {
    return connection_->write_stream(stream_id, std::move(bytes), fin);
}

std::optional<std::size_t> WebTransportSession::unacknowledged(std::int64_t stream_id) const {
    return connection_->unacknowledged(stream_id);
}

void WebTransportSession::close(std::uint32_t code, std::string_view reason) {
    connection_->close_session(*this, code, reason);
}

void WebTransportSession::close_connection_soon(std::uint64_t error_code, std::string reason) {
    connection_->quic_->close_soon(error_code, std::move(reason));
}

void WebTransportSession::mark_authenticated() { connection_->quic_->mark_authenticated(); }

// Later calls return before touching state_ or close_, so a second close cannot replace the first
// one's code and reason. The queued shared pointer keeps the session alive until its close is
// reported.
void WebTransportSession::end(State how, h3::CloseSession close) {
    if (state_ != State::open) return;
    state_ = how;
    close_ = std::move(close);
    if (how == State::closed_by_client) {
        // The client's close is told with the rest of what its packet brought.
        connection_->closed_events_.push_back(shared_from_this());
        return;
    }
    report_closed();
}

// The flag is set before the callback, so a call made from inside on_closed does nothing.
void WebTransportSession::report_closed() {
    if (std::exchange(close_reported_, true)) return;
    if (auto visitor = visitor_.lock()) visitor->on_closed(close_.code, close_.message);
}

void WebTransportSession::report_incoming() {
    if (auto visitor = visitor_.lock()) visitor->on_incoming();
}

void WebTransportSession::report_writable() {
    if (auto visitor = visitor_.lock()) visitor->on_writable();
}

}  // namespace tarnwick::webtransport
