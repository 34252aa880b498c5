#include "quic/quic_endpoint.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/logging.h"
#include "core/panic.h"
#include "core/spawn.h"
#include "h3/h3_frame.h"
#include "h3/h3_settings.h"
#include "h3/h3_stream_reader.h"
#include "h3/qpack_codec.h"
#include "h3/webtransport_connect.h"
#include "h3/webtransport_error_code.h"
#include "h3/webtransport_stream_signal.h"
#include "quic/quic_tls.h"
#include "certs/rotating_cert_resolver.h"

namespace tarnwick::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t connection_id_length = 18;
constexpr std::size_t max_udp_payload = 65'527;
// What one segmented send may carry: an IPv4 UDP payload, in at most 64 datagrams.
constexpr std::size_t max_gso_bytes = 65'507;
constexpr std::size_t max_gso_segments = 64;
constexpr std::uint64_t stream_window = 1 << 20;
constexpr std::uint64_t connection_window = 16 << 20;
constexpr std::uint64_t streams_per_direction = 100;

const auto& log() {
    static const auto logger = logging::logger("tarnwick::webtransport::quic");
    return logger;
}

// One clock for every timestamp handed to ngtcp2, and for the timers armed from them.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t to_ns(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

std::string key_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

ngtcp2_addr addr_of(const udp::endpoint& endpoint) {
    return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data())),
                       static_cast<ngtcp2_socklen>(endpoint.size())};
}

udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), addr.addr, std::min<std::size_t>(addr.addrlen, endpoint.capacity()));
    endpoint.resize(addr.addrlen);
    return endpoint;
}

bool random_bytes(std::uint8_t* dest, std::size_t size) {
    return gnutls_rnd(GNUTLS_RND_RANDOM, dest, size) == 0;
}

bool is_client_stream(std::int64_t stream_id) { return (stream_id & 1) == 0; }
bool is_bidirectional(std::int64_t stream_id) { return (stream_id & 2) == 0; }

constexpr std::size_t max_control_frame = 16 << 10;
constexpr std::size_t max_request_frame = 64 << 10;
constexpr std::size_t max_capsule = 64 << 10;
constexpr std::size_t max_field_section = 64 << 10;
constexpr std::size_t max_vecs = 16;
// Streams that name a session whose CONNECT has not been answered yet wait, within
// these limits; a browser caps them at the same count.
constexpr std::size_t max_waiting_streams = 24;
constexpr std::size_t max_waiting_bytes = 1 << 20;
// WEBTRANSPORT_BUFFERED_STREAM_REJECTED.
constexpr std::uint64_t buffered_stream_rejected = 0x3994bd84;

// What we queued on one stream. ngtcp2 only points into these bytes, possibly for
// several retransmissions, so a chunk lives until the peer acknowledged all of it.
struct SendBuffer {
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t base = 0;  // stream offset of the first byte of chunks.front()
    std::uint64_t end = 0;   // stream offset after the last byte queued
    std::uint64_t sent = 0;  // bytes ngtcp2 has taken
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;

    bool has_pending() const { return !blocked && (sent < end || (fin && !fin_sent)); }

    void push(std::vector<std::uint8_t> bytes) {
        if (bytes.empty()) return;
        end += bytes.size();
        chunks.push_back(std::move(bytes));
    }

    void acknowledge(std::uint64_t upto) {
        while (!chunks.empty() && base + chunks.front().size() <= upto) {
            base += chunks.front().size();
            chunks.pop_front();
        }
    }

    std::size_t unsent(ngtcp2_vec* out, std::size_t max) const {
        std::size_t count = 0;
        std::uint64_t offset = base;
        for (const auto& chunk : chunks) {
            if (count == max) break;
            std::uint64_t chunk_end = offset + chunk.size();
            if (chunk_end > sent) {
                std::size_t skip = sent > offset ? static_cast<std::size_t>(sent - offset) : 0;
                out[count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
            }
            offset = chunk_end;
        }
        return count;
    }
};

// What we know of one stream the client opened.
struct ReceiveStream {
    enum class Kind { undecided, control, qpack_encoder, qpack_decoder, request, webtransport, discarded };
    Kind kind = Kind::undecided;
    h3::UniStreamSignalParser uni;
    h3::BidiStreamSignalParser bidi;
    std::optional<h3::RequestStreamReader> request;
    // A request that came before the client's SETTINGS waits for them.
    std::optional<std::vector<std::uint8_t>> held_header_block;
    bool answered = false;
};

}  // namespace

struct QuicEndpoint::Connection : std::enable_shared_from_this<Connection> {
    enum class State { open, closing, draining, dropped };

    Connection(QuicEndpoint& owner, const Strand& strand) : endpoint(owner), timer(strand) {}

    QuicEndpoint& endpoint;
    ngtcp2_crypto_conn_ref conn_ref{};
    // Declared in this order so that ngtcp2 goes first, then the TLS session it drives,
    // then the credentials that session reads.
    std::shared_ptr<const ServerCredentials> credentials;
    GnutlsSessionPtr tls;
    NgtcpConnPtr conn;
    udp::endpoint remote;
    std::vector<std::string> route_keys;
    asio::steady_timer timer;
    std::uint64_t timer_generation = 0;
    std::uint64_t timer_deadline_ns = 0;  // of the armed wait; 0 when none is armed
    // A packet the socket would not take yet; nothing more is written until it went.
    std::vector<std::uint8_t> pending_packet;
    std::size_t pending_segment = 0;
    udp::endpoint pending_to;
    // Repeated to a client that keeps sending during the closing period.
    std::vector<std::uint8_t> close_packet;
    State state = State::open;

    // HTTP/3. Stream shutdowns are not made from inside ngtcp2's callbacks but queued
    // and made once the packet has been read.
    std::optional<h3::QpackDecoder> qpack_decoder;
    std::optional<h3::QpackEncoder> qpack_encoder;
    std::map<std::int64_t, SendBuffer> send_streams;
    std::map<std::int64_t, ReceiveStream> receive_streams;
    std::optional<std::int64_t> control_stream;
    bool have_peer_control = false;
    bool have_peer_encoder = false;
    bool have_peer_decoder = false;
    h3::ControlStreamReader control_reader{max_control_frame};
    std::optional<h3::PeerSettings> peer_settings;
    std::optional<h3::H3Error> h3_error;
    std::vector<std::pair<std::int64_t, std::uint64_t>> stop_reading;
    std::vector<std::pair<std::int64_t, std::uint64_t>> reset;

    // WebTransport. A stream's bytes stay here until the session layer reads them,
    // and only then is their flow-control credit given back, so the client cannot
    // make us hold more than its windows.
    struct WebTransportStream {
        std::uint64_t session_id = 0;
        bool bidirectional = false;
        bool waiting = false;  // its session has not been established yet
        std::deque<std::uint8_t> bytes;
        bool fin = false;
        bool reset = false;
    };
    struct WebTransportSession {
        std::deque<std::int64_t> uni;
        std::deque<std::int64_t> bidi;
        bool ended = false;  // by either side
    };
    std::map<std::int64_t, WebTransportStream> webtransport_streams;
    std::map<std::uint64_t, WebTransportSession> sessions;
    std::deque<std::int64_t> waiting_streams;  // in the order they arrived
    // Requests answered without a session; their stream may be closed and forgotten by
    // the time a stream naming them arrives.
    std::set<std::uint64_t> refused_sessions;
    std::size_t waiting_bytes = 0;
    // Connection-level credit of bytes dropped unread, given back after the callback.
    std::uint64_t released_credit = 0;
    std::vector<std::uint64_t> established_events;
    std::vector<std::uint64_t> activity_events;
    struct ClosedEvent {
        std::uint64_t session_id;
        h3::CloseSession close;
    };
    std::vector<ClosedEvent> closed_events;
    bool writable_event = false;
    bool gone_announced = false;

    void fail(h3::H3Error error) {
        if (!h3_error) h3_error = std::move(error);
    }

    void send(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin) {
        auto& buffer = send_streams[stream_id];
        buffer.push(std::move(bytes));
        if (fin) buffer.fin = true;
    }

    // Each returns how many of the bytes were kept for the session layer, whose credit
    // waits until they are read.
    std::size_t on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
    std::size_t on_uni_data(std::int64_t stream_id, ReceiveStream& stream, std::span<const std::uint8_t> data,
                            bool fin);
    std::size_t on_bidi_data(std::int64_t stream_id, ReceiveStream& stream, std::span<const std::uint8_t> data,
                             bool fin);
    void adopt_stream(std::int64_t stream_id, ReceiveStream& stream, std::uint64_t session_id, bool bidirectional);
    std::size_t keep_bytes(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
    void reject_stream(std::int64_t stream_id, bool bidirectional);
    void drop_waiting(std::int64_t stream_id);
    void settle_waiting(std::uint64_t session_id, bool established);
    void end_session(std::uint64_t session_id, h3::CloseSession close);
    void on_stream_reset(std::int64_t stream_id);
    void answer_request(std::int64_t stream_id, ReceiveStream& stream, std::span<const std::uint8_t> header_block);
    void respond(std::int64_t stream_id, const h3::HeaderList& headers, bool fin);
};

std::size_t QuicEndpoint::Connection::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                                    bool fin) {
    if (h3_error || !is_client_stream(stream_id)) return 0;
    auto& stream = receive_streams[stream_id];
    if (is_bidirectional(stream_id)) return on_bidi_data(stream_id, stream, data, fin);
    return on_uni_data(stream_id, stream, data, fin);
}

void QuicEndpoint::Connection::adopt_stream(std::int64_t stream_id, ReceiveStream& stream, std::uint64_t session_id,
                                            bool bidirectional) {
    auto session = sessions.find(session_id);
    if (session != sessions.end()) {
        stream.kind = ReceiveStream::Kind::webtransport;
        webtransport_streams[stream_id] = WebTransportStream{session_id, bidirectional, false, {}, false};
        if (bidirectional) send_streams.try_emplace(stream_id);
        (bidirectional ? session->second.bidi : session->second.uni).push_back(stream_id);
        activity_events.push_back(session_id);
        return;
    }
    // A request already answered without a session will never become one.
    if (refused_sessions.contains(session_id) || waiting_streams.size() >= max_waiting_streams) {
        stream.kind = ReceiveStream::Kind::discarded;
        reject_stream(stream_id, bidirectional);
        return;
    }
    stream.kind = ReceiveStream::Kind::webtransport;
    webtransport_streams[stream_id] = WebTransportStream{session_id, bidirectional, true, {}, false};
    waiting_streams.push_back(stream_id);
}

std::size_t QuicEndpoint::Connection::keep_bytes(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                                 bool fin) {
    auto found = webtransport_streams.find(stream_id);
    if (found == webtransport_streams.end()) return 0;
    auto& stream = found->second;
    stream.bytes.insert(stream.bytes.end(), data.begin(), data.end());
    if (fin) stream.fin = true;
    if (!stream.waiting) {
        activity_events.push_back(stream.session_id);
        return data.size();
    }
    waiting_bytes += data.size();
    if (waiting_bytes > max_waiting_bytes) {
        // The bytes just kept are counted as kept and released here, so the credit
        // balance stays right.
        bool bidirectional = stream.bidirectional;
        drop_waiting(stream_id);
        receive_streams[stream_id].kind = ReceiveStream::Kind::discarded;
        reject_stream(stream_id, bidirectional);
    }
    return data.size();
}

void QuicEndpoint::Connection::reject_stream(std::int64_t stream_id, bool bidirectional) {
    if (bidirectional) {
        reset.emplace_back(stream_id, buffered_stream_rejected);
    } else {
        stop_reading.emplace_back(stream_id, buffered_stream_rejected);
    }
}

void QuicEndpoint::Connection::drop_waiting(std::int64_t stream_id) {
    auto found = webtransport_streams.find(stream_id);
    if (found == webtransport_streams.end()) return;
    waiting_bytes -= found->second.bytes.size();
    released_credit += found->second.bytes.size();
    webtransport_streams.erase(found);
    std::erase(waiting_streams, stream_id);
}

void QuicEndpoint::Connection::settle_waiting(std::uint64_t session_id, bool established) {
    std::vector<std::int64_t> settled;
    for (auto stream_id : waiting_streams) {
        if (webtransport_streams.at(stream_id).session_id == session_id) settled.push_back(stream_id);
    }
    if (!established) refused_sessions.insert(session_id);
    WebTransportSession* session = established ? &sessions[session_id] : nullptr;
    for (auto stream_id : settled) {
        auto& stream = webtransport_streams.at(stream_id);
        if (!established) {
            bool bidirectional = stream.bidirectional;
            drop_waiting(stream_id);
            receive_streams[stream_id].kind = ReceiveStream::Kind::discarded;
            reject_stream(stream_id, bidirectional);
            continue;
        }
        stream.waiting = false;
        if (stream.bidirectional) send_streams.try_emplace(stream_id);
        waiting_bytes -= stream.bytes.size();
        std::erase(waiting_streams, stream_id);
        (stream.bidirectional ? session->bidi : session->uni).push_back(stream_id);
    }
    if (established) {
        established_events.push_back(session_id);
        activity_events.push_back(session_id);
    }
}

void QuicEndpoint::Connection::end_session(std::uint64_t session_id, h3::CloseSession close) {
    auto session = sessions.find(session_id);
    if (session == sessions.end() || std::exchange(session->second.ended, true)) return;
    closed_events.push_back(ClosedEvent{session_id, std::move(close)});
}

void QuicEndpoint::Connection::on_stream_reset(std::int64_t stream_id) {
    auto found = webtransport_streams.find(stream_id);
    if (found == webtransport_streams.end()) return;
    auto& stream = found->second;
    if (stream.waiting) {
        drop_waiting(stream_id);
        return;
    }
    released_credit += stream.bytes.size();
    stream.bytes.clear();
    stream.reset = true;
    activity_events.push_back(stream.session_id);
}

std::size_t QuicEndpoint::Connection::on_uni_data(std::int64_t stream_id, ReceiveStream& stream,
                                                  std::span<const std::uint8_t> data, bool fin) {
    using Kind = ReceiveStream::Kind;
    if (stream.kind == Kind::undecided) {
        auto header = stream.uni.feed(data);
        if (!header) {
            fail(header.error());
            return 0;
        }
        if (!*header) return 0;
        switch ((*header)->kind) {
            case h3::UniStreamKind::control:
                if (std::exchange(have_peer_control, true)) {
                    fail(h3::H3Error{h3::H3_STREAM_CREATION_ERROR, "second control stream"});
                    return 0;
                }
                stream.kind = Kind::control;
                break;
            case h3::UniStreamKind::qpack_encoder:
                if (std::exchange(have_peer_encoder, true)) {
                    fail(h3::H3Error{h3::H3_STREAM_CREATION_ERROR, "second QPACK encoder stream"});
                    return 0;
                }
                stream.kind = Kind::qpack_encoder;
                break;
            case h3::UniStreamKind::qpack_decoder:
                if (std::exchange(have_peer_decoder, true)) {
                    fail(h3::H3Error{h3::H3_STREAM_CREATION_ERROR, "second QPACK decoder stream"});
                    return 0;
                }
                stream.kind = Kind::qpack_decoder;
                break;
            case h3::UniStreamKind::webtransport:
                adopt_stream(stream_id, stream, (*header)->session_id, false);
                break;
            case h3::UniStreamKind::unknown:
                stream.kind = Kind::discarded;
                stop_reading.emplace_back(stream_id, h3::H3_STREAM_CREATION_ERROR);
                return 0;
        }
    }
    if (stream.kind == Kind::webtransport) return keep_bytes(stream_id, data, fin);
    h3::H3Result<void> result;
    switch (stream.kind) {
        case Kind::control: {
            h3::ControlEvents events;
            result = control_reader.feed(data, events);
            if (events.settings && !peer_settings) {
                peer_settings = events.settings;
                for (auto& [id, waiting] : receive_streams) {
                    if (!waiting.held_header_block || h3_error) continue;
                    auto block = std::move(*waiting.held_header_block);
                    waiting.held_header_block.reset();
                    answer_request(id, waiting, block);
                }
            }
            break;
        }
        case Kind::qpack_encoder:
            result = qpack_decoder->read_encoder_stream(data);
            break;
        case Kind::qpack_decoder:
            result = qpack_encoder->read_decoder_stream(data);
            break;
        default:
            return 0;
    }
    if (!result) {
        fail(result.error());
        return 0;
    }
    if (fin) fail(h3::H3Error{h3::H3_CLOSED_CRITICAL_STREAM, "peer ended a critical stream"});
    return 0;
}

std::size_t QuicEndpoint::Connection::on_bidi_data(std::int64_t stream_id, ReceiveStream& stream,
                                                   std::span<const std::uint8_t> data, bool fin) {
    using Kind = ReceiveStream::Kind;
    std::vector<std::uint8_t> replay;
    if (stream.kind == Kind::undecided) {
        auto header = stream.bidi.feed(data);
        if (!header) {
            fail(header.error());
            return 0;
        }
        if (!*header) {
            if (fin) reset.emplace_back(stream_id, h3::H3_REQUEST_INCOMPLETE);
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
    if (stream.kind != Kind::request) return 0;
    h3::RequestEvents events;
    auto result = stream.request->feed(replay, events);
    if (result) result = stream.request->feed(data, events);
    if (result && fin) result = stream.request->finish();
    auto session_id = static_cast<std::uint64_t>(stream_id);
    if (sessions.contains(session_id)) {
        for (const auto& capsule : events.capsules) {
            if (capsule.type != h3::capsule_type::close_webtransport_session) continue;
            auto close = h3::decode_close_session(capsule.payload);
            end_session(session_id, close ? std::move(*close) : h3::CloseSession{});
        }
        // A browser ends a session with a close capsule and FIN, or FIN alone.
        if (fin || !result) end_session(session_id, h3::CloseSession{});
    }
    if (!result) {
        auto code = result.error().code;
        if (code == h3::H3_MESSAGE_ERROR || code == h3::H3_REQUEST_INCOMPLETE) {
            stream.kind = Kind::discarded;
            reset.emplace_back(stream_id, code);
        } else {
            fail(result.error());
        }
        return 0;
    }
    if (!events.header_block) return 0;
    if (!peer_settings) {
        stream.held_header_block = std::move(*events.header_block);
        return 0;
    }
    answer_request(stream_id, stream, *events.header_block);
    return 0;
}

void QuicEndpoint::Connection::answer_request(std::int64_t stream_id, ReceiveStream& stream,
                                              std::span<const std::uint8_t> header_block) {
    if (stream.answered) return;
    stream.answered = true;
    auto established = false;
    // Streams that waited for this request learn its fate whichever way it goes.
    struct Settle {
        Connection& connection;
        std::int64_t stream_id;
        bool& established;
        ~Settle() { connection.settle_waiting(static_cast<std::uint64_t>(stream_id), established); }
    } settle{*this, stream_id, established};
    auto headers = qpack_decoder->decode(stream_id, header_block, max_field_section);
    if (!headers) {
        if (headers.error().code == h3::H3_EXCESSIVE_LOAD) {
            stream.kind = ReceiveStream::Kind::discarded;
            reset.emplace_back(stream_id, h3::H3_EXCESSIVE_LOAD);
        } else {
            fail(headers.error());
        }
        return;
    }
    auto request = h3::check_connect_request(*headers);
    if (!request) {
        stream.kind = ReceiveStream::Kind::discarded;
        if (request.error().code == h3::H3_REQUEST_REJECTED) {
            // A well-formed request for something we do not serve gets a plain answer;
            // the rest of it is of no interest.
            respond(stream_id, h3::HeaderList{{":status", "404"}}, true);
            stop_reading.emplace_back(stream_id, h3::H3_NO_ERROR);
        } else {
            reset.emplace_back(stream_id, request.error().code);
        }
        return;
    }
    respond(stream_id, h3::connect_response_headers(true), false);
    established = !h3_error;
}

void QuicEndpoint::Connection::respond(std::int64_t stream_id, const h3::HeaderList& headers, bool fin) {
    auto block = qpack_encoder->encode(stream_id, headers);
    if (!block) {
        fail(block.error());
        return;
    }
    send(stream_id, h3::encode_headers_frame(*block), fin);
}

struct QuicCallbacks {
    using Connection = QuicEndpoint::Connection;

    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    // ngtcp2 has no way to hear that this failed, and predictable bytes here would make
    // connection IDs and path challenges guessable.
    static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
        if (!random_bytes(dest, size)) panic("no random bytes for QUIC");
    }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                     void* user_data) {
        auto& connection = of(user_data);
        auto& endpoint = connection.endpoint;
        if (length > NGTCP2_MAX_CIDLEN || !random_bytes(cid->data, length)) return NGTCP2_ERR_CALLBACK_FAILURE;
        cid->datalen = length;
        if (ngtcp2_crypto_generate_stateless_reset_token(token, endpoint.static_secret_.data(),
                                                         endpoint.static_secret_.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        if (!endpoint.add_connection_id(connection.shared_from_this(), *cid)) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        auto& connection = of(user_data);
        auto key = key_of(cid->data, cid->datalen);
        std::erase(connection.route_keys, key);
        connection.endpoint.remove_connection_id(*cid);
        return 0;
    }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        ++of(user_data).endpoint.handshakes_completed_;
        return 0;
    }

    // Every byte is consumed at once (the parsers keep what they need, within their
    // limits), so flow control credit goes straight back.
    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t size, void* user_data, void*) {
        auto& connection = of(user_data);
        auto kept = connection.on_stream_data(stream_id, std::span<const std::uint8_t>(data, size),
                                              (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        auto consumed = size - kept;
        auto released = std::exchange(connection.released_credit, 0);
        if (consumed > 0) ngtcp2_conn_extend_max_stream_offset(conn, stream_id, consumed);
        if (consumed + released > 0) ngtcp2_conn_extend_max_offset(conn, consumed + released);
        // ngtcp2 0.12 never reports remote unidirectional streams as closed, so their
        // credit is given back when they end.
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && is_client_stream(stream_id) && !is_bidirectional(stream_id)) {
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        }
        return 0;
    }

    // Nothing else replenishes the client's stream credit when ngtcp2 is used without
    // its HTTP/3 companion.
    static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                            void* user_data, void*) {
        if (is_client_stream(stream_id) && is_bidirectional(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        auto& connection = of(user_data);
        if (connection.send_streams.erase(stream_id) > 0) connection.writable_event = true;
        connection.receive_streams.erase(stream_id);
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                        std::uint64_t length, void* user_data, void*) {
        auto& connection = of(user_data);
        auto found = connection.send_streams.find(stream_id);
        if (found != connection.send_streams.end()) {
            found->second.acknowledge(offset + length);
            connection.writable_event = true;
        }
        return 0;
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
        auto& streams = of(user_data).send_streams;
        auto found = streams.find(stream_id);
        if (found != streams.end()) found->second.blocked = false;
        return 0;
    }

    static int stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                            void* user_data, void*) {
        auto& connection = of(user_data);
        connection.on_stream_reset(stream_id);
        if (auto released = std::exchange(connection.released_credit, 0); released > 0) {
            ngtcp2_conn_extend_max_offset(conn, released);
        }
        // As for a FIN: ngtcp2 0.12 would never give this stream's credit back.
        if (is_client_stream(stream_id) && !is_bidirectional(stream_id)) ngtcp2_conn_extend_max_streams_uni(conn, 1);
        return 0;
    }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data).conn.get(); }

    static ngtcp2_callbacks make() {
        ngtcp2_callbacks callbacks{};
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = rand;
        callbacks.get_new_connection_id = get_new_connection_id;
        callbacks.remove_connection_id = remove_connection_id;
        callbacks.handshake_completed = handshake_completed;
        callbacks.recv_stream_data = recv_stream_data;
        callbacks.stream_close = stream_close;
        callbacks.stream_reset = stream_reset;
        callbacks.acked_stream_data_offset = acked_stream_data_offset;
        callbacks.extend_max_stream_data = extend_max_stream_data;
        return callbacks;
    }
};

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(asio::any_io_executor executor,
                                                           std::shared_ptr<RotatingCertResolver> certificates,
                                                           const udp::endpoint& bind, Options options) {
    auto priority = make_quic_tls_priority();
    if (!priority) return std::unexpected(std::move(priority.error()));
    auto strand = asio::make_strand(executor);
    udp::socket socket(strand);
    boost::system::error_code ec;
    if (socket.open(bind.protocol(), ec); ec) return fail("opening a UDP socket: " + ec.message());
    if (socket.bind(bind, ec); ec) {
        return fail("binding UDP " + bind.address().to_string() + ":" + std::to_string(bind.port()) + ": " +
                    ec.message());
    }
    if (socket.non_blocking(true, ec); ec) return fail("making the UDP socket non-blocking: " + ec.message());
    auto endpoint = std::shared_ptr<QuicEndpoint>(
        new QuicEndpoint(strand, std::move(socket), std::move(certificates), std::move(*priority), options));
    // Asking for no default segment size tells whether the kernel can segment at all.
    int no_default_segment = 0;
    endpoint->segmentation_offload_ = options.segmentation_offload &&
                                      ::setsockopt(endpoint->socket_.native_handle(), SOL_UDP, UDP_SEGMENT,
                                                   &no_default_segment, sizeof(no_default_segment)) == 0;
    endpoint->local_endpoint_ = endpoint->socket_.local_endpoint(ec);
    if (ec) return fail("reading the UDP socket's address: " + ec.message());
    if (!random_bytes(endpoint->static_secret_.data(), endpoint->static_secret_.size())) {
        return fail("no random bytes for the stateless reset secret");
    }
    return endpoint;
}

QuicEndpoint::QuicEndpoint(Strand strand, udp::socket socket, std::shared_ptr<RotatingCertResolver> certificates,
                           GnutlsPriorityPtr priority, Options options)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      certificates_(std::move(certificates)),
      priority_(std::move(priority)),
      options_(options),
      static_secret_(32),
      send_buffer_(max_udp_payload),
      receive_buffer_(max_udp_payload) {}

QuicEndpoint::~QuicEndpoint() = default;

void QuicEndpoint::start() { asio::co_spawn(strand_, receive_loop(), rethrow_fault); }

void QuicEndpoint::shutdown(std::uint64_t error_code, std::string_view reason) {
    asio::post(strand_, [self = shared_from_this(), error_code, reason = std::string(reason)] {
        self->do_shutdown(error_code, reason);
    });
}

void QuicEndpoint::do_shutdown(std::uint64_t error_code, const std::string& reason) {
    if (stopped_) return;
    stopped_ = true;
    auto connections = connections_;
    for (const auto& connection : connections) {
        if (connection->state == Connection::State::open) {
            ngtcp2_connection_close_error error{};
            ngtcp2_connection_close_error_set_application_error(
                &error, error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
            start_closing(connection, error);
        }
        drop(connection);
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> QuicEndpoint::receive_loop() {
    auto self = shared_from_this();
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        if (stopped_) co_return;
        auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, token);
        if (stopped_) co_return;
        if (ec) {
            log()->warn("waiting on the QUIC socket failed: {}", ec.message());
            co_return;
        }
        for (;;) {
            udp::endpoint from;
            boost::system::error_code receive_error;
            auto size = socket_.receive_from(asio::buffer(receive_buffer_), from, 0, receive_error);
            if (receive_error == asio::error::would_block || receive_error == asio::error::try_again) break;
            // An ICMP error about an earlier send surfaces here; it is not about this read.
            if (receive_error) continue;
            on_datagram(receive_buffer_.data(), size, from);
            if (stopped_) co_return;
        }
    }
}

void QuicEndpoint::on_datagram(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    ngtcp2_version_cid ids{};
    if (ngtcp2_pkt_decode_version_cid(&ids, data, size, connection_id_length) != 0) return;
    auto found = routes_.find(key_of(ids.dcid, ids.dcidlen));
    if (found != routes_.end()) {
        auto connection = found->second;
        read_packet(connection, data, size, from);
        return;
    }
    accept_connection(data, size, from);
}

std::shared_ptr<const ServerCredentials> QuicEndpoint::current_credentials() {
    auto certificate = certificates_->resolve();
    if (!certificate) return nullptr;
    if (certificate != credentials_source_) {
        auto credentials = ServerCredentials::create(*certificate);
        if (!credentials) {
            log()->error("cannot present the current certificate: {}", credentials.error().to_string());
            return nullptr;
        }
        credentials_ = std::move(*credentials);
        credentials_source_ = std::move(certificate);
    }
    return credentials_;
}

void QuicEndpoint::accept_connection(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    if (stopped_ || connections_.size() >= options_.max_connections) return;
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data, size) != 0) return;
    auto credentials = current_credentials();
    if (!credentials) return;

    auto connection = std::make_shared<Connection>(*this, strand_);
    connection->remote = from;
    connection->credentials = credentials;

    ngtcp2_cid scid{};
    scid.datalen = connection_id_length;
    if (!random_bytes(scid.data, scid.datalen)) return;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.handshake_timeout = to_ns(options_.handshake_timeout);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = stream_window;
    params.initial_max_stream_data_bidi_remote = stream_window;
    params.initial_max_stream_data_uni = stream_window;
    params.initial_max_data = connection_window;
    params.initial_max_streams_bidi = streams_per_direction;
    params.initial_max_streams_uni = streams_per_direction;
    params.max_idle_timeout = to_ns(options_.idle_timeout);
    params.max_datagram_frame_size = 65535;
    params.original_dcid = header.dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, static_secret_.data(),
                                                     static_secret_.size(), &scid) != 0) {
        return;
    }

    ngtcp2_path path{addr_of(local_endpoint_), addr_of(from), nullptr};
    static const ngtcp2_callbacks callbacks = QuicCallbacks::make();
    ngtcp2_conn* raw = nullptr;
    if (int rv = ngtcp2_conn_server_new(&raw, &header.scid, &scid, &path, header.version, &callbacks, &settings,
                                        &params, nullptr, connection.get());
        rv != 0) {
        log()->warn("cannot create a QUIC connection: {}", ngtcp2_strerror(rv));
        return;
    }
    connection->conn.reset(raw);
    connection->conn_ref = ngtcp2_crypto_conn_ref{QuicCallbacks::get_conn, connection.get()};
    auto decoder = h3::QpackDecoder::create();
    auto encoder = h3::QpackEncoder::create();
    if (!decoder || !encoder) {
        log()->warn("cannot set up QPACK for a connection");
        return;
    }
    connection->qpack_decoder.emplace(std::move(*decoder));
    connection->qpack_encoder.emplace(std::move(*encoder));
    auto tls = make_server_tls_session(priority_.get(), *credentials, &connection->conn_ref);
    if (!tls) {
        log()->warn("cannot start a TLS handshake: {}", tls.error().to_string());
        return;
    }
    connection->tls = std::move(*tls);
    ngtcp2_conn_set_tls_native_handle(connection->conn.get(), connection->tls.get());

    connections_.push_back(connection);
    ++connection_count_;
    // The client's second Initial still carries the connection ID it made up.
    if (!add_connection_id(connection, scid) || !add_connection_id(connection, header.dcid)) {
        drop(connection);
        return;
    }
    read_packet(connection, data, size, from);
}

Result<void> QuicEndpoint::add_connection_id(const std::shared_ptr<Connection>& connection, const ngtcp2_cid& cid) {
    auto key = key_of(cid.data, cid.datalen);
    auto [where, inserted] = routes_.try_emplace(key, connection);
    if (!inserted) return fail("connection ID already in use");
    connection->route_keys.push_back(std::move(key));
    return {};
}

void QuicEndpoint::remove_connection_id(const ngtcp2_cid& cid) { routes_.erase(key_of(cid.data, cid.datalen)); }

void QuicEndpoint::read_packet(const std::shared_ptr<Connection>& connection, const std::uint8_t* data,
                               std::size_t size, const udp::endpoint& from) {
    switch (connection->state) {
        case Connection::State::closing:
            if (connection->pending_packet.empty()) {
                send_packet(connection, connection->close_packet.data(), connection->close_packet.size(),
                            connection->close_packet.size(), from);
            }
            return;
        case Connection::State::draining:
        case Connection::State::dropped:
            return;
        case Connection::State::open:
            break;
    }
    ngtcp2_path path{addr_of(local_endpoint_), addr_of(from), nullptr};
    ngtcp2_pkt_info info{};
    int rv = ngtcp2_conn_read_pkt(connection->conn.get(), &path, &info, data, size, now_ns());
    if (rv != 0) {
        ngtcp2_connection_close_error error{};
        switch (rv) {
            case NGTCP2_ERR_DRAINING:
                start_draining(connection);
                return;
            case NGTCP2_ERR_DROP_CONN:
                drop(connection);
                return;
            case NGTCP2_ERR_CRYPTO:
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &error, ngtcp2_conn_get_tls_alert(connection->conn.get()), nullptr, 0);
                break;
            default:
                ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
                break;
        }
        start_closing(connection, error);
        return;
    }
    after_read(connection);
}

void QuicEndpoint::after_read(const std::shared_ptr<Connection>& connection) {
    auto* conn = connection->conn.get();
    if (!connection->control_stream && !connection->h3_error && ngtcp2_conn_get_handshake_completed(conn)) {
        std::int64_t stream_id = -1;
        if (ngtcp2_conn_open_uni_stream(conn, &stream_id, nullptr) != 0) {
            connection->fail(h3::H3Error{h3::H3_GENERAL_PROTOCOL_ERROR, "the client allows no stream of ours"});
        } else {
            connection->control_stream = stream_id;
            connection->send(stream_id, h3::server_control_stream_preface(), false);
        }
    }
    if (connection->h3_error) {
        const auto& failure = *connection->h3_error;
        log()->debug("closing a connection: {}", failure.message);
        ngtcp2_connection_close_error error{};
        ngtcp2_connection_close_error_set_application_error(
            &error, failure.code, reinterpret_cast<const std::uint8_t*>(failure.message.data()),
            failure.message.size());
        start_closing(connection, error);
        return;
    }
    for (auto [stream_id, code] : std::exchange(connection->stop_reading, {})) {
        ngtcp2_conn_shutdown_stream_read(conn, stream_id, code);
    }
    for (auto [stream_id, code] : std::exchange(connection->reset, {})) {
        // What was sent stays until the stream closes: ngtcp2 may still point into it.
        auto found = connection->send_streams.find(stream_id);
        if (found != connection->send_streams.end()) {
            found->second.sent = found->second.end;
            found->second.fin_sent = true;
        }
        ngtcp2_conn_shutdown_stream(conn, stream_id, code);
    }
    if (auto released = std::exchange(connection->released_credit, 0); released > 0) {
        ngtcp2_conn_extend_max_offset(conn, released);
    }
    write_packets(connection);
    notify(connection);
}

void QuicEndpoint::notify(const std::shared_ptr<Connection>& connection) {
    auto established = std::exchange(connection->established_events, {});
    auto activity = std::exchange(connection->activity_events, {});
    auto closed = std::exchange(connection->closed_events, {});
    std::sort(activity.begin(), activity.end());
    activity.erase(std::unique(activity.begin(), activity.end()), activity.end());
    for (auto session_id : established) {
        if (listener_.established && connection->state == Connection::State::open) {
            listener_.established(connection, session_id);
        }
    }
    for (auto session_id : activity) {
        if (listener_.activity && connection->state == Connection::State::open) {
            listener_.activity(connection, session_id);
        }
    }
    for (const auto& event : closed) {
        if (listener_.closed && connection->state == Connection::State::open) {
            listener_.closed(connection, event.session_id, event.close.code, event.close.message);
        }
    }
    if (std::exchange(connection->writable_event, false) && listener_.writable &&
        connection->state == Connection::State::open) {
        listener_.writable(connection);
    }
}

void QuicEndpoint::announce_gone(const std::shared_ptr<Connection>& connection) {
    if (std::exchange(connection->gone_announced, true) || !listener_.gone) return;
    // Posted: this runs in the middle of reading, writing or shutting down.
    asio::post(strand_, [self = shared_from_this(), connection] { self->listener_.gone(connection); });
}

bool QuicEndpoint::is_open(const Connection& connection) { return connection.state == Connection::State::open; }

std::optional<std::size_t> QuicEndpoint::unacknowledged(const Connection& connection, std::int64_t stream_id) const {
    auto found = connection.send_streams.find(stream_id);
    if (connection.state != Connection::State::open || found == connection.send_streams.end()) return std::nullopt;
    return static_cast<std::size_t>(found->second.end - found->second.base);
}

void QuicEndpoint::close_connection_soon(const std::shared_ptr<Connection>& connection, std::uint64_t error_code,
                                         std::string reason) {
    if (connection->state != Connection::State::open) return;
    auto grace = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(connection->conn.get()));
    auto timer = std::make_shared<asio::steady_timer>(strand_, std::max<std::chrono::nanoseconds>(grace, std::chrono::milliseconds(50)));
    timer->async_wait([self = shared_from_this(), connection, timer, error_code,
                       reason = std::move(reason)](boost::system::error_code) {
        ngtcp2_connection_close_error error{};
        ngtcp2_connection_close_error_set_application_error(
            &error, error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        self->start_closing(connection, error);
    });
}

void QuicEndpoint::stop_sending(const std::shared_ptr<Connection>& connection, std::int64_t stream_id,
                                std::uint32_t code) {
    if (connection->state != Connection::State::open) return;
    auto found = connection->webtransport_streams.find(stream_id);
    if (found != connection->webtransport_streams.end()) {
        auto unread = found->second.bytes.size();
        if (found->second.waiting) connection->waiting_bytes -= unread;
        std::erase(connection->waiting_streams, stream_id);
        connection->webtransport_streams.erase(found);
        if (unread > 0) ngtcp2_conn_extend_max_offset(connection->conn.get(), unread);
    }
    ngtcp2_conn_shutdown_stream_read(connection->conn.get(), stream_id, h3::to_http3_error_code(code));
    write_packets(connection);
}

void QuicEndpoint::reset_stream(const std::shared_ptr<Connection>& connection, std::int64_t stream_id,
                                std::uint32_t code) {
    if (connection->state != Connection::State::open) return;
    auto found = connection->send_streams.find(stream_id);
    if (found != connection->send_streams.end()) {
        // ngtcp2 may still point into what was sent, so it stays until the stream closes.
        found->second.sent = found->second.end;
        found->second.fin_sent = true;
    }
    ngtcp2_conn_shutdown_stream_write(connection->conn.get(), stream_id, h3::to_http3_error_code(code));
    write_packets(connection);
}

bool QuicEndpoint::write_stream(const std::shared_ptr<Connection>& connection, std::int64_t stream_id,
                                std::vector<std::uint8_t> bytes, bool fin) {
    auto found = connection->send_streams.find(stream_id);
    if (connection->state != Connection::State::open || found == connection->send_streams.end() ||
        found->second.fin) {
        return false;
    }
    found->second.push(std::move(bytes));
    if (fin) found->second.fin = true;
    write_packets(connection);
    return true;
}

void QuicEndpoint::close_session(const std::shared_ptr<Connection>& connection, std::uint64_t session_id,
                                 std::uint32_t code, std::string_view reason) {
    auto session = connection->sessions.find(session_id);
    if (connection->state != Connection::State::open || session == connection->sessions.end()) return;
    session->second.ended = true;
    if (connection->send_streams[static_cast<std::int64_t>(session_id)].fin) return;
    auto capsule = h3::encode_close_session_capsule(code, reason);
    connection->send(static_cast<std::int64_t>(session_id), h3::encode_data_frame(capsule), true);
    write_packets(connection);
}

std::optional<std::int64_t> QuicEndpoint::take_stream(Connection& connection, std::uint64_t session_id,
                                                      bool bidirectional) {
    auto session = connection.sessions.find(session_id);
    if (session == connection.sessions.end()) return std::nullopt;
    auto& queue = bidirectional ? session->second.bidi : session->second.uni;
    if (queue.empty()) return std::nullopt;
    auto stream_id = queue.front();
    queue.pop_front();
    return stream_id;
}

QuicEndpoint::ReadResult QuicEndpoint::read_stream(const std::shared_ptr<Connection>& connection,
                                                   std::int64_t stream_id, std::span<std::uint8_t> out) {
    auto found = connection->webtransport_streams.find(stream_id);
    if (found == connection->webtransport_streams.end() || found->second.waiting) return ReadResult{0, true};
    auto& stream = found->second;
    if (stream.reset) {
        connection->webtransport_streams.erase(found);
        return ReadResult{0, false, true};
    }
    auto size = std::min(out.size(), stream.bytes.size());
    std::copy_n(stream.bytes.begin(), size, out.begin());
    stream.bytes.erase(stream.bytes.begin(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(size));
    ReadResult result{size, stream.fin && stream.bytes.empty(), false};
    if (result.fin) connection->webtransport_streams.erase(found);
    if (size > 0 && connection->state == Connection::State::open) {
        // The stream may be gone inside ngtcp2 already; the connection's credit counts
        // regardless.
        ngtcp2_conn_extend_max_stream_offset(connection->conn.get(), stream_id, size);
        ngtcp2_conn_extend_max_offset(connection->conn.get(), size);
        write_packets(connection);
    }
    return result;
}

std::int64_t QuicEndpoint::next_stream_to_write(Connection& connection) {
    for (const auto& [stream_id, buffer] : connection.send_streams) {
        if (buffer.has_pending()) return stream_id;
    }
    return -1;
}

void QuicEndpoint::write_packets(const std::shared_ptr<Connection>& connection) {
    if (connection->state != Connection::State::open || !connection->pending_packet.empty()) return;
    auto* conn = connection->conn.get();
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    auto ts = now_ns();
    auto packet_size = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), send_buffer_.size());
    // Pacing: one burst of the send quantum, then ngtcp2's expiry says when to go on.
    auto burst = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / packet_size);
    // The burst's datagrams are gathered back to back and handed to the kernel in one
    // call where it can split them; a shorter datagram ends a batch.
    const std::size_t batch_limit = segmentation_offload_ ? std::min(send_buffer_.size(), max_gso_bytes) : 0;
    std::size_t batched = 0, segment = 0, segments = 0;
    auto flush = [&] {
        if (batched == 0) return true;
        auto sent = send_packet(connection, send_buffer_.data(), batched, segment, connection->remote);
        batched = segments = 0;
        return sent;
    };
    for (std::size_t i = 0; i < burst;) {
        if (batched > 0 && (batched + packet_size > batch_limit || segments == max_gso_segments) && !flush()) break;
        auto stream_id = next_stream_to_write(*connection);
        ngtcp2_vec vecs[max_vecs];
        std::size_t vec_count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream_id >= 0) {
            const auto& offered = connection->send_streams.at(stream_id);
            vec_count = offered.unsent(vecs, max_vecs);
            std::uint64_t total = 0;
            for (std::size_t v = 0; v < vec_count; ++v) total += vecs[v].len;
            flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (offered.fin && offered.sent + total == offered.end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        auto written = ngtcp2_conn_writev_stream(conn, &storage.path, &info, send_buffer_.data() + batched,
                                                 packet_size, &accepted, flags, stream_id, vecs, vec_count, ts);
        auto found = stream_id >= 0 ? connection->send_streams.find(stream_id) : connection->send_streams.end();
        SendBuffer* buffer = found != connection->send_streams.end() ? &found->second : nullptr;
        if (stream_id >= 0 && buffer == nullptr && written < 0 && written != NGTCP2_ERR_WRITE_MORE) continue;
        if (buffer != nullptr && accepted >= 0) {
            buffer->sent += static_cast<std::uint64_t>(accepted);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && buffer->sent == buffer->end) buffer->fin_sent = true;
        }
        if (written == NGTCP2_ERR_WRITE_MORE) continue;
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            buffer->blocked = true;
            continue;
        }
        if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // Kept until the stream closes, but never offered again.
            buffer->sent = buffer->end;
            buffer->fin_sent = true;
            continue;
        }
        if (written < 0) {
            ngtcp2_connection_close_error error{};
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(written), nullptr, 0);
            start_closing(connection, error);
            return;
        }
        if (written == 0) break;
        ++i;
        const auto size = static_cast<std::size_t>(written);
        auto remote = endpoint_of(storage.path.remote);
        if (batched > 0 && (size > segment || remote != connection->remote)) {
            // This datagram cannot join the batch: the batch goes first, then it moves to
            // the front of the buffer.
            const auto start = batched;
            if (!flush()) break;
            std::memmove(send_buffer_.data(), send_buffer_.data() + start, size);
        }
        connection->remote = remote;
        if (batched == 0) segment = size;
        batched += size;
        ++segments;
        if ((size < segment || batch_limit == 0) && !flush()) break;
    }
    flush();
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer(connection);
}

bool QuicEndpoint::send_packet(const std::shared_ptr<Connection>& connection, const std::uint8_t* data,
                               std::size_t size, std::size_t segment, const udp::endpoint& to) {
    auto ec = transmit(data, size, segment, to);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        connection->pending_packet.assign(data, data + size);
        connection->pending_segment = segment;
        connection->pending_to = to;
        blocked_.push_back(connection);
        wait_writable();
        return false;
    }
    // Any other failure is a lost datagram, which QUIC recovers from.
    if (ec) log()->debug("sending a QUIC packet failed: {}", ec.message());
    return true;
}

boost::system::error_code QuicEndpoint::transmit(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                                 const udp::endpoint& to) {
    boost::system::error_code ec;
    if (size > segment && segmentation_offload_) {
        iovec iov{const_cast<std::uint8_t*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
        message.msg_namelen = static_cast<socklen_t>(to.size());
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        auto* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment_size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(header), &segment_size, sizeof(segment_size));
        if (::sendmsg(socket_.native_handle(), &message, 0) >= 0) return ec;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return asio::error::would_block;
        // A device without checksum offload refuses segmentation: one datagram at a time
        // from now on.
        if (error != EIO && error != EINVAL && error != EOPNOTSUPP) return {error, boost::system::system_category()};
        log()->debug("UDP segmentation offload refused ({}), sending datagrams one by one", std::strerror(error));
        segmentation_offload_ = false;
    }
    for (std::size_t offset = 0; offset < size; offset += segment) {
        socket_.send_to(asio::buffer(data + offset, std::min(segment, size - offset)), to, 0, ec);
        // Only a first datagram that would block keeps the rest; later ones count as lost,
        // which QUIC recovers from.
        if (ec && offset == 0) return ec;
    }
    return {};
}

void QuicEndpoint::wait_writable() {
    if (waiting_writable_ || stopped_) return;
    waiting_writable_ = true;
    socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        self->waiting_writable_ = false;
        if (ec || self->stopped_) return;
        auto blocked = std::exchange(self->blocked_, {});
        for (const auto& weak : blocked) {
            auto connection = weak.lock();
            if (!connection || connection->state == Connection::State::dropped) continue;
            auto packet = std::exchange(connection->pending_packet, {});
            if (packet.empty()) continue;
            if (!self->send_packet(connection, packet.data(), packet.size(), connection->pending_segment,
                                   connection->pending_to)) {
                continue;
            }
            self->write_packets(connection);
        }
    });
}

void QuicEndpoint::start_closing(const std::shared_ptr<Connection>& connection,
                                 const ngtcp2_connection_close_error& error) {
    if (connection->state != Connection::State::open) return;
    auto* conn = connection->conn.get();
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    auto packet_size = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), send_buffer_.size());
    auto written = ngtcp2_conn_write_connection_close(conn, &storage.path, &info, send_buffer_.data(), packet_size,
                                                      &error, now_ns());
    if (written <= 0) {
        drop(connection);
        return;
    }
    connection->state = Connection::State::closing;
    announce_gone(connection);
    connection->close_packet.assign(send_buffer_.data(), send_buffer_.data() + written);
    connection->pending_packet.clear();
    send_packet(connection, connection->close_packet.data(), connection->close_packet.size(),
                connection->close_packet.size(), connection->remote);
    arm_timer_at(connection, now_ns() + 3 * ngtcp2_conn_get_pto(conn));
}

void QuicEndpoint::start_draining(const std::shared_ptr<Connection>& connection) {
    connection->state = Connection::State::draining;
    announce_gone(connection);
    arm_timer_at(connection, now_ns() + 3 * ngtcp2_conn_get_pto(connection->conn.get()));
}

void QuicEndpoint::arm_timer(const std::shared_ptr<Connection>& connection) {
    if (connection->state != Connection::State::open) return;
    auto expiry = ngtcp2_conn_get_expiry(connection->conn.get());
    // The expiry moves with nearly every packet. Re-arming each time cost a system call
    // per write; a wake-up that comes too early only finds nothing due and re-arms.
    if (connection->timer_deadline_ns != 0 && connection->timer_deadline_ns <= expiry) return;
    if (expiry == UINT64_MAX) return;
    arm_timer_at(connection, expiry);
}

void QuicEndpoint::arm_timer_at(const std::shared_ptr<Connection>& connection, std::uint64_t deadline_ns) {
    // A wait that already completed cannot be cancelled; the generation tells its
    // handler that it is stale.
    auto generation = ++connection->timer_generation;
    connection->timer_deadline_ns = deadline_ns;
    connection->timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
    connection->timer.async_wait(
        [self = shared_from_this(), connection, generation](boost::system::error_code ec) {
            if (ec || generation != connection->timer_generation) return;
            connection->timer_deadline_ns = 0;
            self->on_timer(connection);
        });
}

void QuicEndpoint::on_timer(const std::shared_ptr<Connection>& connection) {
    switch (connection->state) {
        case Connection::State::closing:
        case Connection::State::draining:
            drop(connection);
            return;
        case Connection::State::dropped:
            return;
        case Connection::State::open:
            break;
    }
    int rv = ngtcp2_conn_handle_expiry(connection->conn.get(), now_ns());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        drop(connection);
        return;
    }
    if (rv != 0) {
        ngtcp2_connection_close_error error{};
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
        start_closing(connection, error);
        return;
    }
    write_packets(connection);
}

void QuicEndpoint::drop(const std::shared_ptr<Connection>& connection) {
    if (connection->state == Connection::State::dropped) return;
    connection->state = Connection::State::dropped;
    announce_gone(connection);
    ++connection->timer_generation;
    connection->timer.cancel();
    for (const auto& key : connection->route_keys) {
        auto found = routes_.find(key);
        if (found != routes_.end() && found->second == connection) routes_.erase(found);
    }
    connection->route_keys.clear();
    connection->pending_packet.clear();
    if (std::erase(connections_, connection) > 0) --connection_count_;
}

}  // namespace tarnwick::quic
