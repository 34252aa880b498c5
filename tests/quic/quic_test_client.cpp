/*
 * Runs QUIC connections over a non-blocking UDP socket by hand: flush() writes packets from
 * per-stream queues, poll() waits, and receive_and_expire() feeds datagrams and timers to ngtcp2.
 * ngtcp2 calls back into the client from inside those calls, and the callbacks change the maps
 * that flush() walks. Incoming bytes go to a stream's sink, to its received record, or to a hold
 * while reading is paused. A browser-like WebTransport session sits on top, with sinks that parse
 * the CONNECT stream and cut messages out of the control stream. The handshake has to finish
 * before streams are opened, and the session has to exist before tokens or the control stream
 * refer to it.
 */
#include "quic_test_client.h"

#include "socket_poll.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <boost/asio/socket_base.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "crypto/random.h"
#include "h3/h3_settings.h"
#include "h3/h3_varint.h"
#include "h3/qpack_codec.h"
#include "quic/quic_tls.h"
#include "h3/webtransport_stream_signal.h"

namespace tarnwick::webtransport::quictest {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Every timestamp given to ngtcp2 comes from here, so they share one monotonic clock and can be
// compared with the expiry it returns.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("QUIC test client: ") + what);
}

constexpr std::size_t max_vecs = 16;
// Datagrams read per round before acknowledging, so a fast sender is acknowledged in
// time.
constexpr int datagrams_per_round = 256;

}  // namespace

// Moves the hand-over position forward, across chunk borders if need be. With chunks of 100 and 50
// bytes and 80 already taken, take(40) finishes the first chunk and leaves next at 1 and
// next_taken at 20. A count beyond the end stops at the end.
void TestClient::SendQueue::take(std::size_t count) {
    while (count > 0 && !all_taken()) {
        const std::size_t step = std::min(count, chunks[next].size() - next_taken);
        next_taken += step;
        count -= step;
        if (next_taken == chunks[next].size()) {
            ++next;
            next_taken = 0;
        }
    }
}

// `upto` is an offset in the whole stream, not in the queue. With base 0 and chunks of 100 and 50
// bytes, upto 120 frees only the first and moves base to 100; the second ends at 150 and has to
// stay whole.
void TestClient::SendQueue::acknowledge(std::uint64_t upto) {
    // A chunk not wholly handed over is never freed, because next would then point before the
    // front.
    while (next > 0 && base + chunks.front().size() <= upto) {
        base += chunks.front().size();
        chunks.pop_front();
        --next;
    }
}

// Only the first chunk can be partly taken, so only it is offered from an offset. With 20 chunks
// waiting and max 16 the result is false, and flush() then holds back the FIN. With nothing
// waiting, count is 0 and the result is true, which lets a FIN go out alone.
bool TestClient::SendQueue::untaken(ngtcp2_vec* out, std::size_t max, std::size_t& count) const {
    count = 0;
    std::size_t index = next;
    for (; index < chunks.size() && count < max; ++index) {
        const std::size_t skip = index == next ? next_taken : 0;
        out[count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunks[index].data()) + skip, chunks[index].size() - skip};
    }
    return index == chunks.size();
}

TestClient::TestClient(const udp::endpoint& server, std::string alpn)
    : TestClient(server, [&] {
          // Everything except the ALPN keeps its default from Options.
          Options options;
          options.alpn = std::move(alpn);
          return options;
      }()) {}

TestClient::TestClient(const udp::endpoint& server, Options options)
    : socket_(io_), server_(server), receive_buffer_(65536) {
    socket_.open(udp::v4());
    // Port 0 lets the kernel choose a free port, so several clients can run side by side.
    socket_.bind(udp::endpoint(asio::ip::make_address(options.local_address), 0));
    // receive_and_expire() reads until the socket reports an error, so a blocking socket would
    // hang it once the waiting datagrams are used up.
    socket_.non_blocking(true);
    // Asked for, not required: the kernel caps it at its own maximum.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(8 << 20), ignored);
    // Read back after bind() to learn the port that was chosen; path() points ngtcp2 at this
    // member, so it has to be set before the connection is created.
    local_ = socket_.local_endpoint();

    ngtcp2_callbacks callbacks{};
    // The protection of packets and the TLS exchange are left to ngtcp2's crypto helpers, which
    // reach the TLS session through the native handle set at the end of this constructor.
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // This callback returns nothing, so a failure of the random source can't be reported to
    // ngtcp2; ending the process is the alternative to going on with unfilled bytes.
    callbacks.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
        if (!crypto::fill_random({dest, size})) std::abort();
    };
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                         void*) {
        if (!crypto::fill_random({cid->data, length}) ||
            !crypto::fill_random({token, NGTCP2_STATELESS_RESET_TOKENLEN})) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        cid->datalen = length;
        return 0;
    };
    callbacks.handshake_completed = [](ngtcp2_conn*, void* user_data) {
        static_cast<TestClient*>(user_data)->completed_ = true;
        return 0;
    };
    callbacks.recv_stream_data = on_stream_data;
    // The queue goes away with the stream, since ngtcp2 no longer needs its bytes. Received bytes
    // and held bytes stay, so a test can still look at them after the close.
    callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code,
                                void* user_data, void*) {
        auto& self = *static_cast<TestClient*>(user_data);
        // Recorded only when a code was really given, so that a normal close isn't mistaken for a
        // close with code 0.
        if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) self.closed_with_[stream_id] = code;
        self.sending_.erase(stream_id);
        return 0;
    };
    // Offset plus length is the end of the acknowledged range, which is what acknowledge()
    // compares chunk ends with.
    callbacks.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                            std::uint64_t length, void* user_data, void*) {
        auto& sending = static_cast<TestClient*>(user_data)->sending_;
        auto found = sending.find(stream_id);
        if (found != sending.end()) found->second.acknowledge(offset + length);
        return 0;
    };
    // Undoes the mark flush() sets when the stream's window is used up; without this the stream
    // would never be chosen for writing again.
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                                          void*) {
        auto& sending = static_cast<TestClient*>(user_data)->sending_;
        auto found = sending.find(stream_id);
        if (found != sending.end()) found->second.blocked = false;
        return 0;
    };

    ngtcp2_cid dcid{}, scid{};
    // QUIC wants at least 8 unpredictable bytes for the client's first destination ID; 16
    // satisfies that.
    dcid.datalen = scid.datalen = 16;
    require(crypto::fill_random({dcid.data, dcid.datalen}) && crypto::fill_random({scid.data, scid.datalen}),
            "random connection IDs");
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_uni = options.max_streams_uni;
    params.initial_max_streams_bidi = options.max_streams_bidi;
    params.initial_max_data = options.max_data;
    params.initial_max_stream_data_uni = options.max_stream_data_uni;
    params.initial_max_stream_data_bidi_local = options.max_stream_data_bidi_local;
    params.initial_max_stream_data_bidi_remote = options.max_stream_data_bidi_remote;
    // ngtcp2 counts durations in nanoseconds, so the default of 25 ms becomes 25,000,000.
    params.max_ack_delay = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(options.max_ack_delay).count());
    ngtcp2_path path = this->path();
    ngtcp2_conn* raw = nullptr;
    // The last argument comes back as user_data in each callback, which is how the captureless
    // lambdas find this object.
    require(ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                   nullptr, this) == 0,
            "ngtcp2_conn_client_new");
    conn_.reset(raw);

    gnutls_session_t session = nullptr;
    // QUIC does not use TLS's EndOfEarlyData message, hence the second flag.
    require(gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) == 0, "gnutls_init");
    tls_.reset(session);
    require(gnutls_priority_set_direct(session, quic::quic_tls_priority, nullptr) == 0, "gnutls_priority_set_direct");
    require(ngtcp2_crypto_gnutls_configure_client_session(session) == 0, "configuring the TLS session");
    // The TLS session keeps a pointer to this reference and uses it to find the connection, so it
    // is a member rather than a local, and the object must not move.
    conn_ref_ = ngtcp2_crypto_conn_ref{
        [](ngtcp2_crypto_conn_ref* ref) { return static_cast<TestClient*>(ref->user_data)->conn_.get(); }, this};
    gnutls_session_set_ptr(session, &conn_ref_);
    gnutls_certificate_credentials_t credentials = nullptr;
    require(gnutls_certificate_allocate_credentials(&credentials) == 0, "gnutls_certificate_allocate_credentials");
    // GnuTLS refers to the credentials without copying them. The member is declared before tls_,
    // so it is destroyed after the session that uses it.
    credentials_.reset(credentials);
    require(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) == 0, "gnutls_credentials_set");
    // With an empty string no ALPN extension is offered at all, which lets a test see how the
    // server treats such a client.
    if (!options.alpn.empty()) {
        gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(options.alpn.data()),
                                static_cast<unsigned int>(options.alpn.size())};
        require(gnutls_alpn_set_protocols(session, &protocol, 1, 0) == 0, "gnutls_alpn_set_protocols");
    }
    ngtcp2_conn_set_tls_native_handle(conn_.get(), session);
}

// Returns flow-control credit as bytes arrive. For 1000 bytes on a paused stream, the connection's
// window grows by 1000 at once, while the stream's 1000 is noted in `credit` until
// resume_reading().
int TestClient::on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                               const std::uint8_t* data, std::size_t size, void* user_data, void*) {
    auto& self = *static_cast<TestClient*>(user_data);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    auto paused = self.paused_.find(stream_id);
    if (paused != self.paused_.end()) {
        // Copied, because ngtcp2's data is valid only during the callback.
        paused->second.held.insert(paused->second.held.end(), data, data + size);
        paused->second.fin = paused->second.fin || fin;
        paused->second.credit += size;
    } else {
        self.consume(stream_id, std::span<const std::uint8_t>(data, size), fin);
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, size);
    }
    ngtcp2_conn_extend_max_offset(conn, size);
    return 0;
}

// A stream that ends without further data brings an empty span with `fin` set, so a sink has to
// accept a call with no bytes.
void TestClient::consume(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) {
    auto sink = sinks_.find(stream_id);
    if (sink != sinks_.end()) {
        sink->second(bytes, fin);
        return;
    }
    auto& stream = received_[stream_id];
    stream.bytes.insert(stream.bytes.end(), bytes.begin(), bytes.end());
    if (fin) stream.fin = true;
}

// Pausing twice keeps the existing entry, and with it the bytes and credit already held.
void TestClient::pause_reading(std::int64_t stream_id) { paused_.try_emplace(stream_id); }

void TestClient::resume_reading(std::int64_t stream_id) {
    auto found = paused_.find(stream_id);
    if (found == paused_.end()) return;
    // Moved out and erased before the bytes are handed over, so that a sink which pauses the
    // stream again starts a fresh entry instead of changing this one.
    Paused paused = std::move(found->second);
    paused_.erase(found);
    // A sink isn't called when nothing arrived during the pause.
    if (!paused.held.empty() || paused.fin) consume(stream_id, paused.held, paused.fin);
    // The stream may be closed inside ngtcp2 already; then there is nothing to extend.
    if (paused.credit > 0) ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream_id, paused.credit);
}

// Bytes consumed earlier stay in received_ and are not replayed, so a sink has to be set before
// the stream's first data arrives to see all of it.
void TestClient::set_sink(std::int64_t stream_id, Sink sink) { sinks_[stream_id] = std::move(sink); }

std::int64_t TestClient::open_uni() {
    std::int64_t id = -1;
    // The credit comes with the server's transport parameters, so opening a stream before the
    // handshake has brought them throws.
    require(ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr) == 0, "no unidirectional stream credit");
    return id;
}

std::int64_t TestClient::open_bidi() {
    std::int64_t id = -1;
    require(ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr) == 0, "no bidirectional stream credit");
    return id;
}

void TestClient::send(std::int64_t stream_id, Bytes bytes, bool fin) {
    auto& queue = sending_[stream_id];
    // An empty chunk on its own would stay pending for good, since take(0) moves past nothing. An
    // empty send with `fin` still works: has_pending() looks at the FIN separately.
    if (!bytes.empty()) queue.chunks.push_back(std::move(bytes));
    if (fin) queue.fin = true;
}

// Counts whole chunks: a 100-byte chunk with 60 bytes acknowledged still adds 100. The result
// falls to 0 when the stream closes, because its queue is erased.
std::uint64_t TestClient::unacknowledged(std::int64_t stream_id) const {
    auto found = sending_.find(stream_id);
    if (found == sending_.end()) return 0;
    std::uint64_t total = 0;
    for (const auto& chunk : found->second.chunks) total += chunk.size();
    return total;
}

// The queue isn't touched here; the next flush() finds the stream shut for writing and skips what
// was left.
void TestClient::reset(std::int64_t stream_id, std::uint64_t code) {
    require(ngtcp2_conn_shutdown_stream_write(conn_.get(), stream_id, code) == 0, "resetting a stream");
}

// False both while the stream is open and when it closed without an application code.
bool TestClient::closed_with(std::int64_t stream_id, std::uint64_t code) const {
    auto found = closed_with_.find(stream_id);
    return found != closed_with_.end() && found->second == code;
}

ngtcp2_connection_close_error TestClient::close_error() const {
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(conn_.get(), &error);
    return error;
}

std::string TestClient::close_reason() const {
    auto error = close_error();
    if (error.reason == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen);
}

std::vector<unsigned char> TestClient::server_certificate() const {
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(tls_.get(), &count);
    // No certificate has been received yet. Otherwise the first entry is the server's own
    // certificate, in DER form.
    if (count == 0) return {};
    return std::vector<unsigned char>(chain[0].data, chain[0].data + chain[0].size);
}

std::string TestClient::negotiated_alpn() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(tls_.get(), &selected) != 0) return {};
    return std::string(reinterpret_cast<char*>(selected.data), selected.size);
}

Bytes TestClient::server_connection_id() const {
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_.get());
    return Bytes(dcid->data, dcid->data + dcid->datalen);
}

std::optional<Bytes> TestClient::stateless_reset_token() const {
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_.get());
    if (params == nullptr || !params->stateless_reset_token_present) return std::nullopt;
    return Bytes(std::begin(params->stateless_reset_token), std::end(params->stateless_reset_token));
}

void TestClient::send_datagram(std::span<const std::uint8_t> datagram) {
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), server_, 0, ignored);
}

// The wait starts anew after each datagram: with 50 ms and arrivals at 40 and 80 ms, it returns at
// about 130 ms. What is read here never reaches ngtcp2, so a live connection would miss it.
std::vector<Bytes> TestClient::receive_datagrams(std::chrono::milliseconds wait) {
    std::vector<Bytes> datagrams;
    for (;;) {
        pollfd fd{native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return datagrams;
        udp::endpoint from;
        boost::system::error_code ec;
        auto size = socket_.receive_from(asio::buffer(receive_buffer_), from, 0, ec);
        if (!ec) datagrams.emplace_back(receive_buffer_.data(), receive_buffer_.data() + size);
    }
}

// The result points into local_ and server_ and is valid only as long as this object.
ngtcp2_path TestClient::path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                       {reinterpret_cast<ngtcp2_sockaddr*>(server_.data()), static_cast<ngtcp2_socklen>(server_.size())},
                       nullptr};
}

// The map is ordered, so the lowest stream ID with something pending goes first. -1 makes flush()
// write a packet without stream data, such as acknowledgements or handshake messages.
std::int64_t TestClient::next_stream_to_write() {
    for (const auto& [stream_id, queue] : sending_) {
        if (queue.has_pending()) return stream_id;
    }
    return -1;
}

boost::asio::ip::udp::socket::native_handle_type TestClient::native_handle() { return socket_.native_handle(); }

void TestClient::flush() {
    if (closed_) return;
    std::uint8_t buffer[1500];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    for (;;) {
        auto stream_id = next_stream_to_write();
        ngtcp2_vec vecs[max_vecs];
        std::size_t count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream_id >= 0) {
            const auto& queue = sending_.at(stream_id);
            const bool to_the_end = queue.untaken(vecs, max_vecs, count);
            // Allows ngtcp2 to keep the packet open, so that data from several small chunks or
            // streams can share it.
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (queue.fin && to_the_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        // Stays negative when ngtcp2 took no stream frame; 0 is a real result, namely a FIN
        // without data.
        ngtcp2_ssize accepted = -1;
        auto written = ngtcp2_conn_writev_stream(conn_.get(), &storage.path, &info, buffer, sizeof(buffer), &accepted,
                                                 flags, stream_id, vecs, count, now_ns());
        if (stream_id >= 0) {
            // Looked up again: a callback may have closed the stream meanwhile.
            auto found = sending_.find(stream_id);
            if (found != sending_.end()) {
                auto& queue = found->second;
                // Looked at before `written`, because bytes can be accepted even when the call
                // returns NGTCP2_ERR_WRITE_MORE; missing that would send them twice.
                if (accepted >= 0) {
                    queue.take(static_cast<std::size_t>(accepted));
                    // ngtcp2 puts the FIN only after the last byte offered. If 3000 bytes and a
                    // FIN are offered and 1200 fit, the queue isn't all taken and the FIN is asked
                    // for again in a later round.
                    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && queue.all_taken()) queue.fin_sent = true;
                }
                if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    // Takes the stream out of the choice until its window grows; otherwise the
                    // loop would pick it again forever.
                    queue.blocked = true;
                    continue;
                }
                if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    // Nothing more can be sent on this stream, so the rest and the FIN count as
                    // handed over; left pending, they would be chosen in every round.
                    queue.take(SIZE_MAX);
                    queue.fin_sent = true;
                    continue;
                }
            } else if (written < 0 && written != NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
        }
        // The packet in `buffer` is unfinished, so the next call has to continue it. Once no
        // stream has anything pending, the call with stream -1 and no MORE flag completes it.
        if (written == NGTCP2_ERR_WRITE_MORE) continue;
        if (written < 0) {
            closed_ = true;
            return;
        }
        // Nothing to send, or congestion control or pacing holds it back; the timer or an arriving
        // packet brings the loop here again.
        if (written == 0) return;
        boost::system::error_code ignored;
        // A datagram that couldn't be sent is treated like one lost on the way: ngtcp2 retransmits
        // its contents.
        socket_.send_to(asio::buffer(buffer, static_cast<std::size_t>(written)), server_, 0, ignored);
    }
}

void TestClient::receive_and_expire() {
    if (closed_) return;
    for (int i = 0; i < datagrams_per_round; ++i) {
        udp::endpoint from;
        boost::system::error_code ec;
        auto size = socket_.receive_from(asio::buffer(receive_buffer_), from, 0, ec);
        // Normally this means that the socket is empty.
        if (ec) break;
        ngtcp2_path path = this->path();
        ngtcp2_pkt_info info{};
        // A CONNECTION_CLOSE from the server also gives a nonzero result. conn_ is kept, so
        // close_error() can still be asked afterwards.
        if (ngtcp2_conn_read_pkt(conn_.get(), &path, &info, receive_buffer_.data(), size, now_ns()) != 0) {
            closed_ = true;
            return;
        }
    }
    auto now = now_ns();
    // Comes after the reading, so that an acknowledgement already waiting in the socket can move
    // the timer first. Handling it sends nothing; the flush() of the next round does.
    if (ngtcp2_conn_get_expiry(conn_.get()) <= now && ngtcp2_conn_handle_expiry(conn_.get(), now) != 0) {
        closed_ = true;
    }
}

std::optional<std::chrono::nanoseconds> TestClient::until_expiry() const {
    auto expiry = ngtcp2_conn_get_expiry(conn_.get());
    // ngtcp2's way of saying that no timer is set. A timer already past gives 0 instead, so poll()
    // returns at once.
    if (expiry == UINT64_MAX) return std::nullopt;
    auto now = now_ns();
    return std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
}

TestClient::Outcome TestClient::run(std::chrono::milliseconds limit, bool until_closed) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Comes before the checks: the first round sends the ClientHello, and a later one sends
        // the client's last handshake packets before success is returned.
        flush();
        if (closed_) return Outcome::closed;
        if (completed_ && !until_closed) return Outcome::handshake_completed;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Outcome::timed_out;
        // Rounded up because poll() counts whole milliseconds: 400 µs cut down to 0 would make the
        // loop spin until the time came.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (auto expiry = until_expiry()) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*expiry));
        pollfd fd{native_handle(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(wait.count()));
        receive_and_expire();
    }
}

bool TestClient::run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return run_all_until({this}, condition, limit);
}

bool run_all_until(std::span<TestClient* const> clients, const std::function<bool()>& condition,
                   std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> fds;
    std::vector<TestClient*> polled;
    for (;;) {
        for (auto* client : clients) client->flush();
        if (condition()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Whatever the timers say, the condition is looked at again within 10 ms.
        auto wait = std::min<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                                        10ms);
        // Built again each round, because a client can close in any of them and must then drop out
        // of the poll.
        fds.clear();
        polled.clear();
        for (auto* client : clients) {
            if (client->closed()) continue;
            if (auto expiry = client->until_expiry()) {
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*expiry));
            }
            fds.push_back(pollfd{client->native_handle(), POLLIN, 0});
            polled.push_back(client);
        }
        // No connection is left to wait for, so the condition is asked one last time and its
        // answer is final.
        if (polled.empty()) return condition();
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        // Covers every polled client, not only the readable ones, since the poll may have ended
        // because of another one's timer.
        for (auto* client : polled) client->receive_and_expire();
    }
}

Bytes client_control_preface() {
    Bytes bytes{0x00};
    auto settings = h3::encode_settings_frame(h3::server_settings());
    bytes.insert(bytes.end(), settings.begin(), settings.end());
    return bytes;
}

// Each call makes its own encoder, so no compression state passes from one request to the next.
Bytes request_headers_frame(std::int64_t stream_id, const h3::HeaderList& headers) {
    auto encoder = h3::QpackEncoder::create();
    require(encoder.has_value(), "QPACK encoder");
    auto block = encoder->encode(stream_id, headers);
    require(block.has_value(), "QPACK encoding");
    return h3::encode_headers_frame(*block);
}

h3::HeaderList webtransport_connect() {
    // HTTP/3 requires the names starting with a colon to come before the ordinary ones.
    return {{":method", "CONNECT"},      {":protocol", "webtransport"},  {":scheme", "https"},
            {":authority", "127.0.0.1"}, {":path", "/session"},          {"sec-webtransport-http3-draft02", "1"},
            {"origin", "https://127.0.0.1"}};
}

// `bytes` has to begin at the start of the stream, as the parser is new on each call. Malformed
// input and a first frame of another type also give nothing, so the caller can't tell these from
// an incomplete one.
std::optional<h3::HeaderList> response_headers(std::int64_t stream_id, const Bytes& bytes) {
    h3::FrameParser parser(1 << 16);
    std::vector<h3::Frame> frames;
    if (!parser.feed(bytes, frames) || frames.empty() || frames.front().type != h3::frame_type::headers) {
        return std::nullopt;
    }
    auto decoder = h3::QpackDecoder::create();
    if (!decoder) return std::nullopt;
    auto headers = decoder->decode(stream_id, frames.front().payload, 1 << 16);
    if (!headers) return std::nullopt;
    return *headers;
}

std::string status_of(const h3::HeaderList& headers) {
    for (const auto& header : headers) {
        if (header.name == ":status") return header.value;
    }
    return {};
}

Bytes webtransport_stream(std::uint8_t signal, std::int64_t session_id, std::string_view content) {
    Bytes bytes;
    // 2 bytes for the signal and at most 8 for the session ID. A varint holds only values up to 63
    // in one byte, so 0x41 becomes 0x40 0x41, and with session 0 the header is 3 bytes long.
    bytes.reserve(10 + content.size());
    require(h3::append_varint(bytes, signal) && h3::append_varint(bytes, static_cast<std::uint64_t>(session_id)),
            "stream signal");
    bytes.insert(bytes.end(), content.begin(), content.end());
    return bytes;
}

WebTransportTestClient::WebTransportTestClient(const udp::endpoint& server, TestClient::Options options)
    : client_(server, std::move(options)) {}

// `limit` applies to the handshake and to the response separately, so the call can take up to
// twice as long.
bool WebTransportTestClient::open_session(std::chrono::milliseconds limit) {
    if (client_.run(limit) != TestClient::Outcome::handshake_completed) return false;
    client_.send(client_.open_uni(), client_control_preface());
    session_id_ = client_.open_bidi();
    // Set before the request is queued, so that no part of the response lands in received_.
    client_.set_sink(session_id_, [this](std::span<const std::uint8_t> bytes, bool fin) { on_connect_stream(bytes, fin); });
    client_.send(session_id_, request_headers_frame(session_id_, webtransport_connect()));
    // The end of the stream stops the wait too: without a response the status is nullopt, which
    // doesn't equal "200", so the result is false at once rather than after the limit.
    return client_.run_until([this] { return response_.has_value() || connect_fin_; }, limit) &&
           response_status() == "200";
}

std::optional<std::string> WebTransportTestClient::response_status() const {
    // Nothing means no response yet; an empty string means a response without a :status.
    if (!response_) return std::nullopt;
    return status_of(*response_);
}

void WebTransportTestClient::on_connect_stream(std::span<const std::uint8_t> bytes, bool fin) {
    std::vector<h3::Frame> frames;
    if (!connect_frames_.feed(bytes, frames)) throw std::runtime_error("malformed CONNECT stream");
    for (auto& frame : frames) {
        // Only the first HEADERS frame counts as the response; later ones are passed over.
        if (frame.type == h3::frame_type::headers && !response_) {
            auto decoder = h3::QpackDecoder::create();
            require(decoder.has_value(), "QPACK decoder");
            auto headers = decoder->decode(session_id_, frame.payload, 1 << 16);
            require(headers.has_value(), "QPACK decoding");
            response_ = std::move(*headers);
        } else if (frame.type == h3::frame_type::data) {
            std::vector<h3::Capsule> capsules;
            // The payloads of all DATA frames go through one parser, because capsules needn't line
            // up with frame borders.
            require(capsules_.feed(frame.payload, capsules).has_value(), "malformed capsule");
            for (const auto& capsule : capsules) {
                if (capsule.type != h3::capsule_type::close_webtransport_session) continue;
                auto close = h3::decode_close_session(capsule.payload);
                require(close.has_value(), "malformed close capsule");
                close_ = std::move(*close);
            }
        }
    }
    // Set after the frames were handled, so whoever sees the end also sees the response or close
    // capsule that came with it.
    if (fin) connect_fin_ = true;
}

// Needs the session ID from open_session(). The returned stream ID can be given to closed_with()
// to see whether the server refused the token.
std::int64_t WebTransportTestClient::send_token(std::span<const std::uint8_t> token) {
    auto stream = client_.open_uni();
    auto bytes = h3::encode_webtransport_uni_header(static_cast<std::uint64_t>(session_id_));
    bytes.insert(bytes.end(), token.begin(), token.end());
    client_.send(stream, std::move(bytes), true);
    return stream;
}

std::int64_t WebTransportTestClient::send_token(std::string_view token) {
    return send_token(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

// Has to come before send_frame(), send_raw() and the pausing calls, which all work on control_.
std::int64_t WebTransportTestClient::open_control() {
    control_ = client_.open_bidi();
    client_.set_sink(control_, [this](std::span<const std::uint8_t> bytes, bool fin) { on_control_stream(bytes, fin); });
    client_.send(control_, h3::encode_webtransport_bidi_header(static_cast<std::uint64_t>(session_id_)));
    return control_;
}

void WebTransportTestClient::send_frame(std::span<const std::uint8_t> payload) {
    Bytes bytes;
    bytes.reserve(4 + payload.size());
    const auto size = static_cast<std::uint32_t>(payload.size());
    // Lowest byte first: a payload of 300 bytes gets the prefix 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(size >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    client_.send(control_, std::move(bytes));
}

// Adds no length, so a test can send a message in pieces or a prefix that doesn't match what
// follows.
void WebTransportTestClient::send_raw(Bytes bytes, bool fin) { client_.send(control_, std::move(bytes), fin); }

// Messages are cut out in place; the buffer is compacted only once most of it was
// read, so each byte is moved a bounded number of times.
void WebTransportTestClient::on_control_stream(std::span<const std::uint8_t> bytes, bool fin) {
    // Counts prefixes and unfinished messages too, unlike frame_count_.
    control_bytes_ += bytes.size();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (;;) {
        const std::size_t available = pending_.size() - pending_start_;
        if (available < 4) break;
        const std::uint8_t* at = pending_.data() + pending_start_;
        // Widened before shifting: a top byte of 0x80 or more shifted by 24 would not fit in an
        // int.
        const std::size_t size = std::size_t{at[0]} | std::size_t{at[1]} << 8 | std::size_t{at[2]} << 16 |
                                 std::size_t{at[3]} << 24;
        // Subtracting from `available`, which is at least 4 here, avoids the overflow that adding
        // 4 to a huge `size` could cause. With 10 bytes waiting and a prefix of 7, 6 < 7 and the
        // message waits for more data.
        if (available - 4 < size) break;
        std::span<const std::uint8_t> payload(at + 4, size);
        ++frame_count_;
        if (handler_) {
            // The payload points into pending_ and is valid only during the call; a handler that
            // wants to keep it has to copy it.
            handler_(payload);
        } else {
            frames_.emplace_back(payload.begin(), payload.end());
        }
        pending_start_ += 4 + size;
    }
    if (pending_start_ == pending_.size()) {
        pending_.clear();
        pending_start_ = 0;
    } else if (pending_start_ > pending_.size() / 2) {
        // With 1000 bytes buffered and 600 read, the remaining 400 move to the front; with only
        // 400 read, nothing moves yet.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
        pending_start_ = 0;
    }
    if (fin) control_fin_ = true;
}

}  // namespace tarnwick::webtransport::quictest
