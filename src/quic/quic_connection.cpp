/*
 * Runs the server side of one QUIC connection on top of ngtcp2. Datagrams enter at read_packet(),
 * where ngtcp2 calls back into the on_ methods; then the visitor reacts and write_packets() sends
 * what was queued. Stream bytes wait in a SendBuffer per stream until acknowledged, and a full
 * socket parks a batch until on_writable(). One timer serves ngtcp2's expiry while the connection
 * is open and ends the closing or draining period afterwards. The state never goes back to open,
 * and the visitor hears of the end once.
 */
#include "quic/quic_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/panic.h"
#include "crypto/random.h"
#include "quic/quic_endpoint.h"
#include "quic/quic_log.h"
#include "quic/quic_tls.h"

namespace tarnwick::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Chunks offered to ngtcp2 in one call. A stream with more of them queued is offered again on a
// later turn of the loop in write_packets().
constexpr std::size_t max_vecs = 16;
// What one segmented send may carry: an IPv4 UDP payload, in at most 64 datagrams.
constexpr std::size_t max_gso_bytes = 65'507;
constexpr std::size_t max_gso_segments = 64;
// Sixteen streams with a full, unconsumed 1 MiB each use up the connection's 16 MiB, after which
// the client can send on no other stream until credit is given back.
constexpr std::uint64_t stream_window = 1 << 20;
constexpr std::uint64_t connection_window = 16 << 20;
// The client's starting allowance for each direction. The stream callbacks raise it by one as
// streams end, so it limits how many are open at a time and not how many there ever are.
constexpr std::uint64_t streams_per_direction = 100;

std::uint64_t to_ns(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), addr.addr, std::min<std::size_t>(addr.addrlen, endpoint.capacity()));
    endpoint.resize(addr.addrlen);
    return endpoint;
}

// QUIC keeps the initiator in bit 0 of a stream ID and the direction in bit 1: 0 is the client's
// first bidirectional stream, 2 its first unidirectional one, and 3 the server's first
// unidirectional one.
bool is_client_stream(std::int64_t stream_id) { return (stream_id & 1) == 0; }
bool is_bidirectional(std::int64_t stream_id) { return (stream_id & 2) == 0; }

ngtcp2_connection_close_error application_close(std::uint64_t error_code, std::string_view reason) {
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(
        &error, error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    return error;
}

ngtcp2_connection_close_error library_error(int code) {
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, code, nullptr, 0);
    return error;
}

// ngtcp2's callbacks, each forwarding to the connection it was made for.
struct Callbacks {
    // Both ngtcp2_conn_server_new() and conn_ref_ were given the connection's this pointer, so the
    // cast back is exact. The object must stay at its address for as long as ngtcp2 holds that
    // pointer.
    static QuicConnection& of(void* user_data) { return *static_cast<QuicConnection*>(user_data); }

    // ngtcp2 has no way to hear that this failed, and predictable bytes here would make
    // connection IDs and path challenges guessable.
    static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
        if (!random_bytes(dest, size)) panic("no random bytes for QUIC");
    }

    // A failure returned from a callback makes the ngtcp2 call that triggered it fail too; in
    // read_packet() that leads to start_closing().
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                     void* user_data) {
        return of(user_data).on_new_connection_id(cid, token, length);
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        return of(user_data).on_remove_connection_id(*cid);
    }

    static int handshake_completed(ngtcp2_conn*, void* user_data) { return of(user_data).on_handshake_completed(); }

    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t size, void* user_data, void*) {
        return of(user_data).on_stream_data(flags, stream_id, data, size);
    }

    static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                            void*) {
        return of(user_data).on_stream_close(stream_id);
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data,
                            void*) {
        return of(user_data).on_stream_reset(stream_id);
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                        std::uint64_t length, void* user_data, void*) {
        return of(user_data).on_acked_stream_data(stream_id, offset, length);
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
        return of(user_data).on_extend_max_stream_data(stream_id);
    }

    // The TLS glue knows only the conn_ref and asks here for the ngtcp2 connection when it needs
    // it.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data).conn(); }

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

}  // namespace

// Steady clock nanoseconds, used for the timestamps given to ngtcp2. arm_timer_at() turns ngtcp2's
// deadlines straight back into steady_clock time points, so both sides have to stay on this clock.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool random_bytes(std::uint8_t* dest, std::size_t size) { return crypto::fill_random({dest, size}).has_value(); }

// Connection IDs are binary, so the length is passed along and zero bytes stay part of the key.
std::string key_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The result points into the endpoint's own storage, so it is good only while that endpoint lives
// unchanged.
ngtcp2_addr addr_of(const udp::endpoint& endpoint) {
    return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data())),
                       static_cast<ngtcp2_socklen>(endpoint.size())};
}

// The counters are stream offsets: base is where the oldest kept chunk starts, sent is how far
// ngtcp2 has taken the data, and end is where the queue stops. An empty write adds no chunk, so a
// bare FIN is carried by the flag alone.
void SendBuffer::push(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    end += bytes.size();
    chunks.push_back(std::move(bytes));
}

// Releases whole chunks only, since ngtcp2 may still resend from a partly acknowledged one. With
// chunks of 100 and 50 bytes and base 0, upto 120 drops the first and moves base to 100; the
// second stays until upto reaches 150.
void SendBuffer::acknowledge(std::uint64_t upto) {
    while (!chunks.empty() && base + chunks.front().size() <= upto) {
        base += chunks.front().size();
        chunks.pop_front();
    }
}

// Lists what ngtcp2 has not taken yet, without copying. With chunks of 100 and 50 bytes, base 0
// and sent 120, the first chunk is passed over and the second yields its last 30 bytes. The
// entries point into the chunks, which is why those stay in place until acknowledged.
std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max) const {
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

QuicConnection::QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, const udp::endpoint& remote)
    : endpoint_(std::move(endpoint)),
      remote_(remote),
      timer_(endpoint_->strand_),
      authentication_timer_(endpoint_->strand_) {}

QuicConnection::~QuicConnection() = default;

// Kept apart from the constructor because weak_from_this() works only once a shared_ptr owns the
// object. Creates the ngtcp2 connection first, then the TLS session that refers to it, then starts
// the authentication deadline. A non-null original_dcid means that the client came back after a
// Retry. On false the connection is not usable.
bool QuicConnection::init(const ngtcp2_pkt_hd& header, const ngtcp2_cid& scid,
                          std::shared_ptr<const ServerCredentials> credentials, const ngtcp2_cid* original_dcid,
                          std::chrono::milliseconds handshake_timeout) {
    credentials_ = std::move(credentials);
    const auto& options = endpoint_->options_;
    const auto& secret = endpoint_->static_secret_;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.handshake_timeout = to_ns(handshake_timeout);
    if (original_dcid != nullptr) {
        // Tells ngtcp2 that the address is validated, so it need not limit what it sends.
        settings.token = header.token;
        address_validated_ = true;
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = stream_window;
    params.initial_max_stream_data_bidi_remote = stream_window;
    params.initial_max_stream_data_uni = stream_window;
    params.initial_max_data = connection_window;
    params.initial_max_streams_bidi = streams_per_direction;
    params.initial_max_streams_uni = streams_per_direction;
    params.max_idle_timeout = to_ns(options.idle_timeout);
    params.max_datagram_frame_size = 65535;
    // After a Retry the client addresses the ID that the Retry gave it, so header.dcid is the
    // Retry's source ID and the very first destination ID has to come from the caller. The client
    // compares these parameters with what it saw and gives up on a mismatch.
    if (original_dcid != nullptr) {
        params.original_dcid = *original_dcid;
        params.retry_scid = header.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = header.dcid;
    }
    params.stateless_reset_token_present = 1;
    // Derived from the endpoint's secret and the ID, so the same token can be computed again for
    // an ID whose connection is gone.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                     &scid) != 0) {
        return false;
    }

    ngtcp2_path path{addr_of(endpoint_->local_endpoint()), addr_of(remote_), nullptr};
    static const ngtcp2_callbacks callbacks = Callbacks::make();
    ngtcp2_conn* raw = nullptr;
    if (int rv = ngtcp2_conn_server_new(&raw, &header.scid, &scid, &path, header.version, &callbacks, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        log()->warn("cannot create a QUIC connection: {}", ngtcp2_strerror(rv));
        return false;
    }
    conn_.reset(raw);
    // From here on the TLS session and ngtcp2 refer to each other, the session through conn_ref_
    // and ngtcp2 through the native handle set below. conn_ref_ is a member because the session
    // needs it beyond this call.
    conn_ref_ = ngtcp2_crypto_conn_ref{Callbacks::get_conn, this};
    auto tls = endpoint_->tls_->make_session(*credentials_, &conn_ref_);
    if (!tls) {
        log()->warn("cannot start a TLS handshake: {}", tls.error().to_string());
        return false;
    }
    tls_ = std::move(*tls);
    ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());

    authentication_timer_.expires_after(options.authentication_timeout);
    // The weak pointer lets a dropped connection go before the deadline. A handler already queued
    // when the timer is cancelled still arrives without an error, so it checks for itself whether
    // the connection is open and still a stranger.
    authentication_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || !self->stranger_ || self->state_ != State::open) return;
        log()->debug("closing a QUIC connection that was not authenticated in time");
        self->refuse();
    });
    return true;
}

void QuicConnection::refuse() {
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    start_closing(error);
}

// ngtcp2 wants another ID that the client may address. The route is added before returning
// success, because packets sent to an announced ID without a route would not find this connection.
int QuicConnection::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    const auto& secret = endpoint_->static_secret_;
    if (length > NGTCP2_MAX_CIDLEN || !random_bytes(cid->data, length)) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = length;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!endpoint_->add_route(shared_from_this(), key_of(cid->data, cid->datalen))) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

// The connection's own list and the endpoint's table both forget the ID, so that the two keep
// matching.
int QuicConnection::on_remove_connection_id(const ngtcp2_cid& cid) {
    auto key = key_of(cid.data, cid.datalen);
    std::erase(route_keys_, key);
    endpoint_->remove_route(key);
    return 0;
}

// Only the endpoint's bookkeeping happens here. The visitor is told by read_packet() once ngtcp2
// has returned, when it is free to act on the connection.
int QuicConnection::on_handshake_completed() {
    ++endpoint_->handshakes_completed_;
    endpoint_->settle_handshake(*this);
    return 0;
}

int QuicConnection::on_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                                   std::size_t size) {
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (visitor_) visitor_->on_stream_data(stream_id, std::span<const std::uint8_t>(data, size), fin);
    // ngtcp2 0.12 never reports remote unidirectional streams as closed, so their
    // credit is given back when they end.
    if (fin && is_client_stream(stream_id) && !is_bidirectional(stream_id)) {
        // Without this the client could open only 100 such streams over the connection's whole
        // life.
        ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
    }
    return 0;
}

// Nothing else replenishes the client's stream credit when ngtcp2 is used without its
// HTTP/3 companion.
int QuicConnection::on_stream_close(std::int64_t stream_id) {
    if (is_client_stream(stream_id) && is_bidirectional(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
    // The stream is over, so even unacknowledged chunks can go. That makes room just as an
    // acknowledgement does, which is why progress is reported too, but only if there was a buffer.
    const bool had_send_buffer = send_streams_.erase(stream_id) > 0;
    if (!visitor_) return 0;
    if (had_send_buffer) visitor_->on_send_progress();
    visitor_->on_stream_closed(stream_id);
    return 0;
}

int QuicConnection::on_stream_reset(std::int64_t stream_id) {
    if (visitor_) visitor_->on_stream_reset(stream_id);
    // As for a FIN: ngtcp2 0.12 would never give this stream's credit back.
    if (is_client_stream(stream_id) && !is_bidirectional(stream_id)) ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
    return 0;
}

// ngtcp2 reports acknowledged ranges of a stream in order and without overlap, so the end of the
// range is the point up to which everything arrived. A range of 200 bytes at offset 1000 releases
// the chunks that end at or before 1200.
int QuicConnection::on_acked_stream_data(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) {
    auto found = send_streams_.find(stream_id);
    if (found != send_streams_.end()) {
        found->second.acknowledge(offset + length);
        if (visitor_) visitor_->on_send_progress();
    }
    return 0;
}

// Takes back the mark that write_packets() sets when the client's window for the stream is used
// up. The data leaves with the next write_packets(), which normally follows the packet being read.
int QuicConnection::on_extend_max_stream_data(std::int64_t stream_id) {
    auto found = send_streams_.find(stream_id);
    if (found != send_streams_.end()) found->second.blocked = false;
    return 0;
}

void QuicConnection::read_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    switch (state_) {
        case State::closing:
            answer_while_closing(size, from);
            return;
        case State::draining:
        case State::dropped:
            return;
        case State::open:
            break;
    }
    ngtcp2_path path{addr_of(endpoint_->local_endpoint()), addr_of(from), nullptr};
    ngtcp2_pkt_info info{};
    // While this is set flush() does nothing. ngtcp2 must not be asked to write from inside its
    // own callbacks, and a single write after reading lets the answers share packets.
    reading_ = true;
    int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, data, size, now_ns());
    if (rv != 0) {
        reading_ = false;
        ngtcp2_connection_close_error error{};
        // Only the last two cases send a close. When the client has closed already, or ngtcp2 asks
        // for the connection to be discarded, nothing is to be sent in reply.
        switch (rv) {
            case NGTCP2_ERR_DRAINING:
                start_draining();
                return;
            case NGTCP2_ERR_DROP_CONN:
                drop();
                return;
            case NGTCP2_ERR_CRYPTO:
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &error, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
                break;
            default:
                error = library_error(rv);
                break;
        }
        start_closing(error);
        return;
    }
    // Kept whatever the visitor does to the connection.
    auto visitor = visitor_;
    if (!visitor) {
        reading_ = false;
        return;
    }
    if (!handshake_announced_ && ngtcp2_conn_get_handshake_completed(conn_.get())) {
        handshake_announced_ = true;
        visitor->on_handshake_completed();
    }
    visitor->on_packet_read();
    reading_ = false;
    // The visitor may have closed the connection in on_packet_read(); write_packets() then sees
    // the changed state and sends nothing.
    write_packets();
    visitor->on_packet_answered();
}

// Takes the first stream in map order that has something pending, so one stream can go ahead of
// the others until it is drained, blocked or abandoned. The -1 for none is also ngtcp2's value for
// no stream, and write_packets() passes it on to get packets that carry only acknowledgements and
// other control frames.
std::int64_t QuicConnection::next_stream_to_write() const {
    for (const auto& [stream_id, buffer] : send_streams_) {
        if (buffer.has_pending()) return stream_id;
    }
    return -1;
}

// Each turn of the loop offers one stream to ngtcp2, which takes the bytes and asks for more,
// refuses the stream, or finishes a datagram. Finished datagrams gather in the endpoint's
// send_buffer_ and leave in batches. Nothing is written while an earlier batch is parked in
// pending_packet_, since on_writable() sends that one first and then calls this again.
void QuicConnection::write_packets() {
    if (state_ != State::open || !pending_packet_.empty()) return;
    auto* conn = conn_.get();
    auto& send_buffer = endpoint_->send_buffer_;
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    auto ts = now_ns();
    auto packet_size = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), send_buffer.size());
    // Pacing: one burst of the send quantum, then ngtcp2's expiry says when to go on.
    auto burst = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / packet_size);
    // The burst's datagrams are gathered back to back and handed to the kernel in one
    // call where it can split them; a shorter datagram ends a batch.
    const std::size_t batch_limit =
        endpoint_->socket_.segmentation_offload() ? std::min(send_buffer.size(), max_gso_bytes) : 0;
    std::size_t batched = 0, segment = 0, segments = 0;
    // False means that the socket was full and send_packet() kept a copy, so the loop has to stop.
    // The counters are reset either way, because the batch is no longer this loop's to send.
    auto flush_batch = [&] {
        if (batched == 0) return true;
        auto sent = send_packet(send_buffer.data(), batched, segment, remote_);
        batched = segments = 0;
        return sent;
    };
    // Only finished datagrams advance i, so turns that merely fill a packet or skip a stream do
    // not use up the burst. A send quantum of 14400 bytes with 1200-byte packets allows 12
    // datagrams.
    for (std::size_t i = 0; i < burst;) {
        // Makes sure that a full-size packet fits behind the batch before ngtcp2 writes there.
        // With 1200-byte packets and a limit of 65507, 54 of them take 64800 bytes and a 55th
        // would need 66000, so the batch goes out first.
        if (batched > 0 && (batched + packet_size > batch_limit || segments == max_gso_segments) && !flush_batch()) {
            break;
        }
        auto stream_id = next_stream_to_write();
        ngtcp2_vec vecs[max_vecs];
        std::size_t vec_count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream_id >= 0) {
            const auto& offered = send_streams_.at(stream_id);
            vec_count = offered.unsent(vecs, max_vecs);
            std::uint64_t total = 0;
            for (std::size_t v = 0; v < vec_count; ++v) total += vecs[v].len;
            // Lets ngtcp2 keep a packet with room left open, so that other streams can share it.
            // It then returns NGTCP2_ERR_WRITE_MORE and the loop comes round with the next stream,
            // or with none, which finishes the packet.
            flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
            // The FIN goes along only when the offer reaches the end of the queue. If more than
            // max_vecs chunks are waiting, a FIN here would end the stream before its remaining
            // bytes.
            if (offered.fin && offered.sent + total == offered.end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        auto written = ngtcp2_conn_writev_stream(conn, &storage.path, &info, send_buffer.data() + batched, packet_size,
                                                 &accepted, flags, stream_id, vecs, vec_count, ts);
        // Looked up again in case a callback erased the stream during the write. With its entry
        // gone there is nothing to mark, so an error then just moves on to the next stream.
        auto found = stream_id >= 0 ? send_streams_.find(stream_id) : send_streams_.end();
        SendBuffer* buffer = found != send_streams_.end() ? &found->second : nullptr;
        if (stream_id >= 0 && buffer == nullptr && written < 0 && written != NGTCP2_ERR_WRITE_MORE) continue;
        // ngtcp2 can take stream data and still return NGTCP2_ERR_WRITE_MORE, so this is counted
        // before the return codes are examined. An accepted count of -1 means no stream frame was
        // written, while 0 can be a bare FIN.
        if (buffer != nullptr && accepted >= 0) {
            buffer->sent += static_cast<std::uint64_t>(accepted);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && buffer->sent == buffer->end) buffer->fin_sent = true;
        }
        if (written == NGTCP2_ERR_WRITE_MORE) continue;
        // The client's window for this stream is used up. Without the mark the loop would pick the
        // same stream forever. buffer cannot be null here, because an error on an erased stream
        // was already handled above.
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            buffer->blocked = true;
            continue;
        }
        if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // Kept until the stream closes, but never offered again.
            buffer->abandon();
            continue;
        }
        // start_closing() writes its packet into the same send buffer, so datagrams still batched
        // there are given up.
        if (written < 0) {
            start_closing(library_error(static_cast<int>(written)));
            return;
        }
        // ngtcp2 has nothing more to send, or congestion control or pacing holds it back.
        if (written == 0) break;
        ++i;
        const auto size = static_cast<std::size_t>(written);
        auto remote = endpoint_of(storage.path.remote);
        // The kernel cuts a batch into pieces of segment bytes, where only the last may be
        // shorter, and sends them all to one address. A 1350-byte datagram after 1200-byte ones
        // therefore has to start a new batch.
        if (batched > 0 && (size > segment || remote != remote_)) {
            // This datagram cannot join the batch: the batch goes first, then it moves to
            // the front of the buffer.
            const auto start = batched;
            if (!flush_batch()) break;
            // The two ranges overlap when the batch was shorter than this datagram, hence memmove.
            std::memmove(send_buffer.data(), send_buffer.data() + start, size);
        }
        // Follows ngtcp2 to the path it chose, for instance after the client changed its address.
        // This comes after the flush above because flush_batch() sends to remote_.
        remote_ = remote;
        if (batched == 0) segment = size;
        batched += size;
        ++segments;
        // Datagrams of 1200, 1200 and 700 bytes leave as one send of 3100 bytes with segment 1200.
        // With a batch limit of 0, where the socket cannot split, each datagram leaves by itself.
        if ((size < segment || batch_limit == 0) && !flush_batch()) break;
    }
    flush_batch();
    // ngtcp2 computes the next pacing time from this, and that time is part of the expiry that
    // arm_timer() reads, so the order of the two calls matters.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer();
}

// Returns false only when the socket is full. The data is copied then, because the send buffer
// belongs to the endpoint and is written again before the socket has room.
bool QuicConnection::send_packet(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                 const udp::endpoint& to) {
    auto ec = endpoint_->socket_.send(data, size, segment, to);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        pending_packet_.assign(data, data + size);
        pending_segment_ = segment;
        pending_to_ = to;
        endpoint_->wait_writable(shared_from_this());
        return false;
    }
    // Any other failure is a lost datagram, which QUIC recovers from.
    if (ec) log()->debug("sending a QUIC packet failed: {}", ec.message());
    return true;
}

void QuicConnection::on_writable() {
    if (state_ == State::dropped) return;
    // Emptied before sending, because send_packet() fills it again if the socket is still full and
    // write_packets() refuses to run while it holds anything. In the closing state the parked
    // packet is the close itself, and write_packets() then returns at once.
    auto packet = std::exchange(pending_packet_, {});
    if (packet.empty()) return;
    if (!send_packet(packet.data(), packet.size(), pending_segment_, pending_to_)) return;
    write_packets();
}

// Only the first close counts; later calls find the connection no longer open. The packet is built
// once and kept in close_packet_ for answer_while_closing(), and it replaces any parked batch. If
// ngtcp2 has no close packet to give, the connection is dropped without telling the client.
void QuicConnection::start_closing(const ngtcp2_connection_close_error& error) {
    if (state_ != State::open) return;
    auto* conn = conn_.get();
    auto& send_buffer = endpoint_->send_buffer_;
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    auto packet_size = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), send_buffer.size());
    auto written = ngtcp2_conn_write_connection_close(conn, &storage.path, &info, send_buffer.data(), packet_size,
                                                      &error, now_ns());
    if (written <= 0) {
        drop();
        return;
    }
    state_ = State::closing;
    // Completing the handshake took a Handshake packet from this address.
    closing_path_validated_ = address_validated_ || ngtcp2_conn_get_handshake_completed(conn) != 0;
    announce_gone();
    close_packet_.assign(send_buffer.data(), send_buffer.data() + written);
    pending_packet_.clear();
    send_packet(close_packet_.data(), close_packet_.size(), close_packet_.size(), remote_);
    // Three probe timeouts is how long QUIC wants the closing state to last, so that late packets
    // can still be answered. on_timer() drops the connection after that.
    arm_timer_at(now_ns() + 3 * ngtcp2_conn_get_pto(conn));
}

void QuicConnection::answer_while_closing(std::size_t size, const udp::endpoint& from) {
    // Any other source may be forged: answering it would reflect the close at a victim.
    if (from != remote_) return;
    ++closing_packets_;
    closing_bytes_received_ += size;
    // The threshold doubles at each repeat, so the close is repeated ever more rarely: after a
    // repeat at the 4th packet the next is due at the 8th, then at the 16th.
    if (closing_packets_ < next_close_repeat_) return;
    next_close_repeat_ *= 2;
    // QUIC limits what goes to an unproven address to three times what came from it. With a
    // 100-byte close, 40 bytes received allow one repeat (100 against 120), and a second needs at
    // least 67 bytes (200 against 201).
    if (!closing_path_validated_ && closing_bytes_sent_ + close_packet_.size() > 3 * closing_bytes_received_) return;
    if (!pending_packet_.empty()) return;
    closing_bytes_sent_ += close_packet_.size();
    send_packet(close_packet_.data(), close_packet_.size(), close_packet_.size(), remote_);
}

// The client closed first, so no close is sent in answer. The connection stays known for a while
// so that late packets still reach it and are ignored.
void QuicConnection::start_draining() {
    state_ = State::draining;
    announce_gone();
    arm_timer_at(now_ns() + 3 * ngtcp2_conn_get_pto(conn_.get()));
}

// Moves the timer only when the expiry lies before the armed deadline. A wait armed for 5 ms
// serves an expiry at 8 ms: it fires early, and write_packets() arms it anew. An expiry at 3 ms
// replaces it.
void QuicConnection::arm_timer() {
    if (state_ != State::open) return;
    auto expiry = ngtcp2_conn_get_expiry(conn_.get());
    // The expiry moves with nearly every packet. Re-arming each time cost a system call
    // per write; a wake-up that comes too early only finds nothing due and re-arms.
    if (timer_deadline_ns_ != 0 && timer_deadline_ns_ <= expiry) return;
    if (expiry == UINT64_MAX) return;
    arm_timer_at(expiry);
}

void QuicConnection::arm_timer_at(std::uint64_t deadline_ns) {
    // A wait that already completed cannot be cancelled; the generation tells its
    // handler that it is stale.
    auto generation = ++timer_generation_;
    timer_deadline_ns_ = deadline_ns;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
    // The handler keeps the connection alive while the timer is armed; drop() cancels the wait and
    // so lets go of that reference.
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
        if (ec || generation != self->timer_generation_) return;
        // Cleared before on_timer(), or arm_timer() would take the past deadline for a pending
        // wait and never arm the timer again.
        self->timer_deadline_ns_ = 0;
        self->on_timer();
    });
}

void QuicConnection::on_timer() {
    switch (state_) {
        case State::closing:
        case State::draining:
            drop();
            return;
        case State::dropped:
            return;
        case State::open:
            break;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_.get(), now_ns());
    // An idle timeout ends a QUIC connection silently, and a handshake that ran out of time is
    // treated the same way.
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        drop();
        return;
    }
    if (rv != 0) {
        start_closing(library_error(rv));
        return;
    }
    // Sends what the expiry made due, such as a probe or data held back by pacing, and arms the
    // timer for the next one.
    write_packets();
}

// The final step of each way out, and harmless to repeat. The state changes first so that whatever
// runs below already sees the connection as dropped. Raising the generation turns a wait that has
// completed but not yet run into a stale one.
void QuicConnection::drop() {
    if (state_ == State::dropped) return;
    state_ = State::dropped;
    announce_gone();
    ++timer_generation_;
    timer_.cancel();
    authentication_timer_.cancel();
    pending_packet_.clear();
    endpoint_->forget(shared_from_this());
}

void QuicConnection::announce_gone() {
    // A connection that closes and is dropped later comes through here twice; the flag lets only
    // the first call post on_closed().
    if (std::exchange(gone_announced_, true) || !visitor_) return;
    // Posted: this runs in the middle of reading, writing or shutting down. The visitor
    // is let go of then, which ends the cycle between it and the connection.
    asio::post(endpoint_->strand_, [self = shared_from_this()] {
        auto visitor = std::move(self->visitor_);
        visitor->on_closed();
    });
}

std::optional<std::int64_t> QuicConnection::open_uni_stream() {
    std::int64_t stream_id = -1;
    if (state_ != State::open || ngtcp2_conn_open_uni_stream(conn_.get(), &stream_id, nullptr) != 0) return std::nullopt;
    return stream_id;
}

// Only queues; the bytes leave with the next write_packets(). The first write creates the stream's
// buffer even when it has no bytes, so an empty write with fin is enough to end a stream.
void QuicConnection::write(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin) {
    auto& buffer = send_streams_[stream_id];
    buffer.push(std::move(bytes));
    if (fin) buffer.fin = true;
}

std::optional<StreamSendState> QuicConnection::send_state(std::int64_t stream_id) const {
    auto found = send_streams_.find(stream_id);
    if (state_ != State::open || found == send_streams_.end()) return std::nullopt;
    // A chunk counts in full until its last byte is acknowledged: with 1000 bytes queued as one
    // chunk, 600 acknowledged still gives 1000.
    return StreamSendState{static_cast<std::size_t>(found->second.end - found->second.base), found->second.fin};
}

void QuicConnection::stop_sending(std::int64_t stream_id, std::uint64_t code) {
    if (state_ != State::open) return;
    // ngtcp2 only notes the request; the frame leaves with the next write_packets().
    ngtcp2_conn_shutdown_stream_read(conn_.get(), stream_id, code);
}

void QuicConnection::reset_stream(std::int64_t stream_id, std::uint64_t code) {
    if (state_ != State::open) return;
    // ngtcp2 may still point into what was sent, so it stays until the stream closes.
    if (auto found = send_streams_.find(stream_id); found != send_streams_.end()) found->second.abandon();
    ngtcp2_conn_shutdown_stream_write(conn_.get(), stream_id, code);
}

void QuicConnection::abort_stream(std::int64_t stream_id, std::uint64_t code) {
    if (state_ != State::open) return;
    if (auto found = send_streams_.find(stream_id); found != send_streams_.end()) found->second.abandon();
    ngtcp2_conn_shutdown_stream(conn_.get(), stream_id, code);
}

void QuicConnection::give_back_credit(std::int64_t stream_id, std::size_t bytes) {
    if (state_ != State::open || bytes == 0) return;
    // The stream may be gone inside ngtcp2 already; the connection's credit counts
    // regardless.
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream_id, bytes);
    // Each byte counts against two windows, the stream's and the connection's, so both have to be
    // raised.
    ngtcp2_conn_extend_max_offset(conn_.get(), bytes);
}

void QuicConnection::give_back_connection_credit(std::size_t bytes) {
    if (state_ != State::open || bytes == 0) return;
    ngtcp2_conn_extend_max_offset(conn_.get(), bytes);
}

void QuicConnection::flush() {
    if (!reading_) write_packets();
}

void QuicConnection::close(std::uint64_t error_code, std::string_view reason) {
    start_closing(application_close(error_code, reason));
}

void QuicConnection::close_soon(std::uint64_t error_code, std::string reason) {
    if (state_ != State::open) return;
    // The delay is three probe timeouts but at least 50 ms: a timeout of 10 ms gives 30 and is
    // raised to 50, while one of 40 ms gives 120.
    auto grace = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_.get()));
    auto timer = std::make_shared<asio::steady_timer>(
        endpoint_->strand_, std::max<std::chrono::nanoseconds>(grace, std::chrono::milliseconds(50)));
    // The handler owns the timer and holds the connection, so neither needs a member to stay
    // alive. If the connection has closed by then, start_closing() does nothing.
    timer->async_wait([self = shared_from_this(), timer, error_code, reason = std::move(reason)](boost::system::error_code) {
        self->close(error_code, reason);
    });
}

void QuicConnection::mark_authenticated() {
    // Still allowed while closing or draining, because the endpoint goes on keeping the connection
    // until drop() makes it forget.
    if (state_ == State::dropped) return;
    endpoint_->leave_strangers(*this);
    authentication_timer_.cancel();
}

}  // namespace tarnwick::quic
