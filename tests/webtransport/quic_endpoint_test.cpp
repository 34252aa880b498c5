/*
 * Exercises the QUIC endpoint end to end over loopback UDP, with an ngtcp2 and GnuTLS client on
 * the test thread and the server on an io_context thread of its own. A test queues stream data in
 * the client, whose run loop writes packets, reads replies and fires timers; the client does
 * nothing between runs. What the server's listener reports is copied into a mutex-guarded sink,
 * which the test polls while it keeps driving the client. The listener has to be in place before
 * the fixture starts the endpoint, and a client finishes its handshake before it opens streams.
 */
#include "webtransport/quic_endpoint.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "crypto/private_key.h"
#include "crypto_test_support.h"
#include "webtransport/h3_error.h"
#include "webtransport/h3_frame.h"
#include "webtransport/h3_settings.h"
#include "webtransport/qpack_codec.h"
#include "webtransport/webtransport_capsule.h"
#include "webtransport/webtransport_error_code.h"
#include "webtransport/quic_handles.h"
#include "webtransport/quic_tls.h"
#include "webtransport/rotating_cert_resolver.h"

namespace tarnwick::webtransport {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// The one time source for ngtcp2 here: the initial timestamp, packet reads and writes and the
// expiry checks have to share a clock that does not go backwards, in nanoseconds.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

using Bytes = std::vector<std::uint8_t>;

// A bare QUIC client over a blocking loop, enough to drive a handshake, to exchange
// stream data and to see how the server closes. Verification of the server is by comparing the presented
// certificate with the one expected, as a browser pins by hash.
class TestClient {
public:
    // `closed` covers a close by the server as well as a local ngtcp2 error or timeout, and it is
    // final: later runs return it at once.
    enum class Outcome { handshake_completed, closed, timed_out };

    // Prepares the socket, the ngtcp2 connection and the TLS session and ties them together, but
    // sends nothing; the first packet leaves in the first run(). An empty `alpn` means the
    // extension is not offered.
    TestClient(const udp::endpoint& server, std::string alpn) : socket_(io_), server_(server) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // receive() reads until the socket has nothing left, so a blocking socket would hang it
        // there.
        socket_.non_blocking(true);
        // Read after the bind, when the system has replaced port 0 with a real one; path() hands
        // this address to ngtcp2.
        local_ = socket_.local_endpoint();

        ngtcp2_callbacks callbacks{};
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
        callbacks.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
            gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
        };
        callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                             void*) {
            gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length);
            cid->datalen = length;
            gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        callbacks.handshake_completed = [](ngtcp2_conn*, void* user_data) {
            static_cast<TestClient*>(user_data)->completed_ = true;
            return 0;
        };
        // ngtcp2 delivers a stream's bytes in order and without gaps, so appending is enough and
        // the offset can be ignored.
        callbacks.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t size, void* user_data, void*) {
            auto& stream = static_cast<TestClient*>(user_data)->received_[stream_id];
            stream.bytes.insert(stream.bytes.end(), data, data + size);
            if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin = true;
            // Gives back the credit just used, for the stream and for the whole connection.
            // Without both calls the server would have to stop after 65536 bytes on a stream or
            // 1048576 bytes in total.
            ngtcp2_conn_extend_max_stream_offset(conn, stream_id, size);
            ngtcp2_conn_extend_max_offset(conn, size);
            return 0;
        };
        // A STOP_SENDING from the server makes ngtcp2 reset the stream with its code,
        // which closes it with that code.
        callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code,
                                    void* user_data, void*) {
            // A stream that ends without an application error code is not recorded, so
            // closed_with() stays false for an ordinary close.
            if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
                static_cast<TestClient*>(user_data)->closed_with_[stream_id] = code;
            }
            return 0;
        };

        // Both connection IDs are random. The first destination ID is the client's own invention,
        // used until the server supplies one, and QUIC asks for at least 8 bytes there.
        ngtcp2_cid dcid{}, scid{};
        dcid.datalen = scid.datalen = 16;
        gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // The server may open three unidirectional streams, its control stream among them. The
        // bidirectional stream limit stays at the default of zero, so bidirectional streams come
        // from the client alone.
        params.initial_max_streams_uni = 3;
        params.initial_max_data = 1 << 20;
        params.initial_max_stream_data_uni = 1 << 16;
        // "Local" means streams opened by this client, so this is the window for the server's
        // answers to requests.
        params.initial_max_stream_data_bidi_local = 1 << 16;
        ngtcp2_path path = this->path();
        ngtcp2_conn* raw = nullptr;
        EXPECT_EQ(ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                         &params, nullptr, this),
                  0);
        conn_.reset(raw);

        gnutls_session_t session = nullptr;
        // QUIC does not use the TLS EndOfEarlyData message, hence the second flag.
        EXPECT_EQ(gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA), 0);
        tls_.reset(session);
        EXPECT_EQ(gnutls_priority_set_direct(session, quic_tls_priority, nullptr), 0);
        EXPECT_EQ(ngtcp2_crypto_gnutls_configure_client_session(session), 0);
        // The ngtcp2 crypto helpers find the connection from inside TLS callbacks through this
        // reference. The session stores its address and the lambda goes back through `this`, so
        // the client must stay at one address for its whole life.
        conn_ref_ = ngtcp2_crypto_conn_ref{
            [](ngtcp2_crypto_conn_ref* ref) { return static_cast<TestClient*>(ref->user_data)->conn_.get(); }, this};
        gnutls_session_set_ptr(session, &conn_ref_);
        // The credentials carry no trust anchors. A test that cares about the server's identity
        // compares server_certificate() itself.
        gnutls_certificate_credentials_t credentials = nullptr;
        EXPECT_EQ(gnutls_certificate_allocate_credentials(&credentials), 0);
        credentials_.reset(credentials);
        EXPECT_EQ(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials), 0);
        if (!alpn.empty()) {
            gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(alpn.data()),
                                    static_cast<unsigned int>(alpn.size())};
            EXPECT_EQ(gnutls_alpn_set_protocols(session, &protocol, 1, 0), 0);
        }
        ngtcp2_conn_set_tls_native_handle(conn_.get(), session);
    }

    // Drives the connection until its handshake completed (when `until_closed` is
    // false) or until it ends, or until `limit` has passed.
    Outcome run(std::chrono::milliseconds limit, bool until_closed = false) {
        // Each round flushes, checks for an end, waits for a packet or a timer, then reads and
        // handles expiry. Because flushing comes first, queued data goes out even with a tiny
        // limit, and the client's last handshake packets have been written before
        // handshake_completed is returned. Once the handshake is done, a call with `until_closed`
        // false returns after a single flush, so waiting for a close needs `until_closed` true.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!closed_ && !flush()) closed_ = true;
            if (closed_) return Outcome::closed;
            if (completed_ && !until_closed) return Outcome::handshake_completed;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return Outcome::timed_out;
            auto expiry = ngtcp2_conn_get_expiry(conn_.get());
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // UINT64_MAX is ngtcp2's way of saying that no timer is armed; then only the deadline
            // bounds the wait.
            if (expiry != UINT64_MAX) {
                auto until_expiry = std::chrono::nanoseconds(expiry > now_ns() ? expiry - now_ns() : 0);
                // Rounded up, so that 1.2 ms waits 2 ms. Rounding down would wake the loop before
                // the timer is due and make it spin with zero waits.
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(until_expiry));
            }
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(wait.count()));
            // A CONNECTION_CLOSE from the server also arrives here as a failed read. The
            // connection object is kept, so close_error() can still be asked afterwards.
            if (!receive()) {
                closed_ = true;
                continue;
            }
            // Drives loss recovery and the idle and handshake timeouts. A non-zero result means
            // that the connection is over, not that a retry is due.
            if (ngtcp2_conn_get_expiry(conn_.get()) <= now_ns() &&
                ngtcp2_conn_handle_expiry(conn_.get(), now_ns()) != 0) {
                closed_ = true;
            }
        }
    }

    // Drives the connection until `condition` holds; false when it ended or `limit`
    // passed first.
    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the first run, so if it already holds, data queued just
        // before is not sent by this call.
        while (!condition()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            // Runs in slices of at most 10 ms because many conditions look at state filled by the
            // server's thread, which can change without a packet reaching this client. After a
            // close the condition gets one last look, as the final packets may have fulfilled it.
            if (run(std::min<std::chrono::milliseconds>(left, 10ms), true) == Outcome::closed) return condition();
        }
        return true;
    }

    // Client-initiated unidirectional streams are numbered 2, 6, 10 and so on in the order of
    // opening. The call fails the test when the server has granted no further stream. The server
    // learns of the stream only when something is sent on it.
    std::int64_t open_uni() {
        std::int64_t id = -1;
        EXPECT_EQ(ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr), 0);
        return id;
    }

    // Client-initiated bidirectional streams are numbered 0, 4, 8 and so on, so the first request
    // of a connection has id 0, which then also serves as its WebTransport session id.
    std::int64_t open_bidi() {
        std::int64_t id = -1;
        EXPECT_EQ(ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr), 0);
        return id;
    }

    // Queued and sent by the next run; kept for the client's lifetime, as ngtcp2 may
    // send it again.
    void send(std::int64_t stream_id, Bytes bytes, bool fin = false) {
        // Items leave in queue order, and several for one stream simply continue it. A FIN belongs
        // on the last item of its stream.
        outgoing_.push_back(Outgoing{stream_id, std::move(bytes), fin});
    }

    // Abandons our half of the stream (RESET_STREAM); sent by the next run.
    void reset(std::int64_t stream_id, std::uint64_t code) {
        // `code` goes on the wire unchanged, so a WebTransport code has to be mapped with
        // h3::to_http3_error_code first.
        EXPECT_EQ(ngtcp2_conn_shutdown_stream_write(conn_.get(), stream_id, code), 0);
    }

    // What arrived on one stream since it began, framing included. Tests parse `bytes` afresh each
    // time they look.
    struct Received {
        Bytes bytes;
        bool fin = false;
    };
    // Looking up a stream that has received nothing creates an empty entry, so a test may poll
    // before the first byte arrives. The reference stays valid, as std::map does not move its
    // nodes.
    const Received& received(std::int64_t stream_id) { return received_[stream_id]; }
    // False while the stream is open, after a close without a code and after a close with a
    // different code.
    bool closed_with(std::int64_t stream_id, std::uint64_t code) const {
        auto found = closed_with_.find(stream_id);
        return found != closed_with_.end() && found->second == code;
    }

    // What the server's CONNECTION_CLOSE said.
    ngtcp2_connection_close_error close_error() {
        // Meaningful once run() has returned `closed`. The `type` field tells a transport error
        // from an application one, since the same number can occur in both.
        ngtcp2_connection_close_error error{};
        ngtcp2_conn_get_connection_close_error(conn_.get(), &error);
        return error;
    }

    // The leaf certificate in DER form, copied out because the chain belongs to the TLS session;
    // empty when the server has presented none.
    std::vector<unsigned char> server_certificate() const {
        unsigned int count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(tls_.get(), &count);
        if (count == 0) return {};
        return std::vector<unsigned char>(chain[0].data, chain[0].data + chain[0].size);
    }

    // Empty when no protocol was agreed on.
    std::string negotiated_alpn() const {
        gnutls_datum_t selected{};
        if (gnutls_alpn_get_selected_protocol(tls_.get(), &selected) != 0) return {};
        return std::string(reinterpret_cast<char*>(selected.data), selected.size);
    }

private:
    // The returned path points into local_ and server_ without copying them, so it is usable only
    // while this client lives.
    ngtcp2_path path() {
        return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                           {reinterpret_cast<ngtcp2_sockaddr*>(server_.data()),
                            static_cast<ngtcp2_socklen>(server_.size())},
                           nullptr};
    }

    // Packs queued stream data into packets and sends them until ngtcp2 has nothing more to write.
    // For one item of 5 bytes with FIN, the first call accepts all 5 and returns WRITE_MORE, the
    // second finds no item and finishes the packet, and the third returns 0. False means the
    // connection has ended.
    bool flush() {
        // Kept outside the loop, since after WRITE_MORE ngtcp2 goes on filling the same packet and
        // must be given the same buffer again.
        std::uint8_t buffer[1500];
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info{};
        for (;;) {
            Outgoing* next = nullptr;
            for (auto& item : outgoing_) {
                // The second half of the test picks up an item with no bytes left but a FIN still
                // owed, such as an empty send that only ends the stream.
                if (item.offset < item.bytes.size() || (item.fin && !item.fin_sent)) {
                    next = &item;
                    break;
                }
            }
            ngtcp2_vec vec{};
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            // With stream id -1 ngtcp2 writes whatever else is due, such as acknowledgements and
            // handshake data, and completes a packet left open by WRITE_MORE.
            std::int64_t stream_id = -1;
            if (next != nullptr) {
                vec = ngtcp2_vec{next->bytes.data() + next->offset, next->bytes.size() - next->offset};
                stream_id = next->stream_id;
                flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (next->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            }
            // Stays at -1 when the packet had no room for the stream. That differs from 0, which
            // is a valid result when a bare FIN was taken.
            ngtcp2_ssize accepted = -1;
            auto written = ngtcp2_conn_writev_stream(conn_.get(), &storage.path, &info, buffer, sizeof(buffer), &accepted,
                                                     flags, stream_id, next ? &vec : nullptr, next ? 1 : 0, now_ns());
            if (next != nullptr && accepted >= 0) {
                next->offset += static_cast<std::size_t>(accepted);
                // A FIN goes out only with the last byte, so it counts as sent once the whole item
                // has been accepted; after a partial write the flag is passed again with the rest.
                if (next->fin && next->offset == next->bytes.size()) next->fin_sent = true;
            }
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
            if (written < 0) return false;
            // Nothing to send, or congestion control or pacing forbids it for now. Items left over
            // stay queued for the next flush.
            if (written == 0) return true;
            // A datagram that could not be sent is treated like a lost one; QUIC's loss recovery
            // sends its contents again.
            boost::system::error_code ignored;
            socket_.send_to(asio::buffer(buffer, static_cast<std::size_t>(written)), server_, 0, ignored);
        }
    }

    bool receive() {
        std::uint8_t buffer[65536];
        for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            auto size = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
            // The usual way out: the socket is drained and reports that it would block. Other
            // socket errors end the read in the same way and leave it to the timers to decide
            // about the connection.
            if (ec) return true;
            ngtcp2_path path = this->path();
            ngtcp2_pkt_info info{};
            if (ngtcp2_conn_read_pkt(conn_.get(), &path, &info, buffer, size, now_ns()) != 0) return false;
        }
    }

    // `offset` counts the bytes ngtcp2 has accepted, not those acknowledged, so an item must stay
    // in the queue after it is fully written. `fin_sent` is separate because the offset cannot
    // show whether the FIN of a finished or empty item has gone.
    struct Outgoing {
        std::int64_t stream_id;
        Bytes bytes;
        bool fin;
        std::size_t offset = 0;
        bool fin_sent = false;
    };

    // Destruction runs from the bottom up: the connection goes before the TLS session it uses, the
    // session before its credentials and conn_ref_, and the socket before its io_context.
    // outgoing_ likewise outlives the connection, which may hold pointers into the queued bytes.
    // Keep this order when adding members.
    asio::io_context io_;
    std::deque<Outgoing> outgoing_;
    std::map<std::int64_t, Received> received_;
    std::map<std::int64_t, std::uint64_t> closed_with_;
    udp::socket socket_;
    udp::endpoint server_;
    udp::endpoint local_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    GnutlsCertificateCredentialsPtr credentials_;
    GnutlsSessionPtr tls_;
    NgtcpConnPtr conn_;
    bool completed_ = false;
    bool closed_ = false;
};

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    // For server state that changes by itself on the io thread. It does not drive a client, so a
    // condition that needs the client to send or acknowledge something belongs in
    // TestClient::run_until. The condition is tested at least once, whatever the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Owns a server endpoint and the single thread that runs it. A test fills `listener_` if it needs
// one, calls start() and then connects clients to the returned endpoint's address.
class QuicEndpointTest : public ::testing::Test {
protected:
    // A fresh P-256 key gives each test its own certificate. The current one is remembered here,
    // to be compared with what a client is shown.
    QuicEndpointTest() {
        auto key = testkeys::ec_key("P-256");
        resolver_ = std::make_shared<RotatingCertResolver>(*crypto::to_pkcs8(key.get()));
        certificate_ = *resolver_->get_current_cert();
    }

    // The order matters: shutdown ends the endpoint's work, dropping the work guard lets io_.run()
    // return once it is idle, and then the join can succeed. Joining with the guard still held
    // would hang. This also runs after a test has already called shutdown itself.
    ~QuicEndpointTest() override {
        if (endpoint_) endpoint_->shutdown(0, "test over");
        work_.reset();
        if (runner_.joinable()) runner_.join();
    }

    // Binds to port 0, so tests do not compete for a fixed port; the real one comes from
    // local_endpoint(). Call it once per test, as assigning to a running std::thread terminates
    // the program.
    std::shared_ptr<QuicEndpoint> start(QuicEndpoint::Options options = {}) {
        auto endpoint = QuicEndpoint::create(io_.get_executor(), resolver_,
                                             udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), options);
        EXPECT_TRUE(endpoint) << endpoint.error();
        endpoint_ = *endpoint;
        // Set before the io thread exists, so no connection can be served without the listener.
        endpoint_->set_webtransport_listener(listener_);
        endpoint_->start();
        runner_ = std::thread([this] { io_.run(); });
        return endpoint_;
    }

    asio::io_context io_;
    // Keeps io_.run() from returning whenever the endpoint has nothing pending.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread runner_;
    std::shared_ptr<RotatingCertResolver> resolver_;
    std::shared_ptr<const RotatingCertificate> certificate_;
    std::shared_ptr<QuicEndpoint> endpoint_;
    QuicEndpoint::WebTransportListener listener_;
};

// The client finishes first, and the server counts the handshake only after the client's last
// flight has arrived, so its counter is polled rather than read once.
TEST_F(QuicEndpointTest, CompletesAHandshakeWithTheCurrentCertificateAndAlpnH3) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    EXPECT_EQ(client.negotiated_alpn(), "h3");
    EXPECT_EQ(client.server_certificate(), certificate_->chain_der.front());
    EXPECT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 1; }));
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

TEST_F(QuicEndpointTest, RefusesClientsThatDoNotOfferH3) {
    auto endpoint = start();
    // "h2" only, and no ALPN at all: both end in CRYPTO_ERROR carrying the TLS alert
    // no_application_protocol (120).
    for (const char* alpn : {"h2", ""}) {
        SCOPED_TRACE(alpn);
        TestClient client(endpoint->local_endpoint(), alpn);
        ASSERT_EQ(client.run(5s), TestClient::Outcome::closed);
        // QUIC reports a TLS alert as 0x100 plus the alert number, here 256 + 120 = 376.
        EXPECT_EQ(client.close_error().error_code, 0x100u + 120u);
    }
    EXPECT_EQ(endpoint->handshakes_completed(), 0u);
}

// Both clients are alive together and have their own sockets. The first is not driven while the
// second shakes hands, which must not disturb either.
TEST_F(QuicEndpointTest, KeepsConnectionsApart) {
    auto endpoint = start();
    TestClient first(endpoint->local_endpoint(), "h3");
    TestClient second(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(first.run(5s), TestClient::Outcome::handshake_completed);
    ASSERT_EQ(second.run(5s), TestClient::Outcome::handshake_completed);
    EXPECT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 2; }));
    EXPECT_EQ(endpoint->connection_count(), 2u);
}

// After the handshake the client is no longer run, so it sends nothing and the 300 ms idle timeout
// has to remove the connection. Waiting for the handshake count first makes sure there was a
// connection to drop.
TEST_F(QuicEndpointTest, DropsAConnectionThatFallsSilent) {
    QuicEndpoint::Options options;
    options.idle_timeout = 300ms;
    auto endpoint = start(options);
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    ASSERT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 1; }));
    EXPECT_TRUE(eventually([&] { return endpoint->connection_count() == 0; }));
}

TEST_F(QuicEndpointTest, ShutdownClosesConnectionsWithTheApplicationCode) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    ASSERT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 1; }));
    endpoint->shutdown(0x1234, "going away");
    // Needs `until_closed`, because the handshake is complete and a plain run would return at
    // once.
    ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
    auto error = client.close_error();
    EXPECT_EQ(error.type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
    EXPECT_EQ(error.error_code, 0x1234u);
    EXPECT_TRUE(eventually([&] { return endpoint->connection_count() == 0; }));
}

TEST_F(QuicEndpointTest, RefusesInitialsBeyondTheConnectionLimit) {
    QuicEndpoint::Options options;
    options.max_connections = 1;
    auto endpoint = start(options);
    TestClient first(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(first.run(5s), TestClient::Outcome::handshake_completed);
    TestClient second(endpoint->local_endpoint(), "h3");
    // A timeout, not a close, is expected: the surplus client gets no answer that would end its
    // attempt. The limit is short because a passing test waits it out in full.
    EXPECT_EQ(second.run(500ms), TestClient::Outcome::timed_out);
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

// The server opens the first server-initiated unidirectional stream.
constexpr std::int64_t server_control_stream = 3;

// Stream type 0x00 marks a control stream, and SETTINGS must be the first frame on it. The
// server's own settings serve as the client's, so both sides announce the same features.
Bytes client_control_preface() {
    Bytes bytes{0x00};
    auto settings = h3::encode_settings_frame(h3::server_settings());
    bytes.insert(bytes.end(), settings.begin(), settings.end());
    return bytes;
}

// Uses a new encoder for each call and returns only the HEADERS frame. Since these tests send no
// QPACK encoder stream, the block has to be decodable without earlier state.
Bytes request_headers_frame(std::int64_t stream_id, const h3::HeaderList& headers) {
    auto encoder = h3::QpackEncoder::create();
    EXPECT_TRUE(encoder);
    auto block = encoder->encode(stream_id, headers);
    EXPECT_TRUE(block);
    return h3::encode_headers_frame(*block);
}

// An extended CONNECT: `:protocol` is what makes it a WebTransport request. The pseudo-headers
// come before the ordinary ones, as HTTP/3 requires.
h3::HeaderList webtransport_connect() {
    return {{":method", "CONNECT"},   {":protocol", "webtransport"},  {":scheme", "https"},
            {":authority", "127.0.0.1"}, {":path", "/session"}, {"sec-webtransport-http3-draft02", "1"},
            {"origin", "https://127.0.0.1"}};
}

// The header list of the first HEADERS frame in `bytes`, or nothing while it is not
// complete.
std::optional<h3::HeaderList> response_headers(std::int64_t stream_id, const Bytes& bytes) {
    // Parser and decoder are new on each call and start from the stream's first byte, so a caller
    // can repeat the call as the bytes grow.
    h3::FrameParser parser(1 << 16);
    std::vector<h3::Frame> frames;
    // A first frame of another type gives nothing as well, so a wrong answer shows up in a polling
    // test as a timeout.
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

TEST_F(QuicEndpointTest, SendsItsControlStreamPrefaceOnceTheHandshakeCompleted) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto preface = h3::server_control_stream_preface();
    ASSERT_TRUE(client.run_until(
        [&] { return client.received(server_control_stream).bytes.size() >= preface.size(); }));
    // Compares for equality, so surplus bytes after the preface would fail too. The stream must
    // also stay open, since HTTP/3 treats the end of a control stream as a connection error.
    EXPECT_EQ(client.received(server_control_stream).bytes, preface);
    EXPECT_FALSE(client.received(server_control_stream).fin);
}

// The stream type is valid, so the frame after it is the sole violation. In the bytes sent, 0x07
// is the frame type, 0x01 its length and the last 0x00 its payload.
TEST_F(QuicEndpointTest, ClosesWithMissingSettingsWhenTheClientControlStreamBeginsOtherwise) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    // Stream type control, then GOAWAY with id 0.
    client.send(client.open_uni(), Bytes{0x00, 0x07, 0x01, 0x00});
    ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
    auto error = client.close_error();
    EXPECT_EQ(error.type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
    EXPECT_EQ(error.error_code, h3::H3_MISSING_SETTINGS);
}

// The preface is complete and correct; the FIN behind it is what has to close the connection.
TEST_F(QuicEndpointTest, ClosesWhenTheClientEndsItsControlStream) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    client.send(client.open_uni(), client_control_preface(), true);
    ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
    EXPECT_EQ(client.close_error().error_code, h3::H3_CLOSED_CRITICAL_STREAM);
}

// The server's refusal reaches the test as the stream's close code. The stream is sent without
// FIN, so that there is still a sending side to stop, and the connection must survive.
TEST_F(QuicEndpointTest, StopsReadingAUniStreamOfUnknownTypeAndCarriesOn) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    client.send(client.open_uni(), client_control_preface());
    auto unknown = client.open_uni();
    client.send(unknown, Bytes{0x21, 'x', 'y'});
    ASSERT_TRUE(client.run_until([&] { return client.closed_with(unknown, h3::H3_STREAM_CREATION_ERROR); }));
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

TEST_F(QuicEndpointTest, AnswersAWebTransportConnectOnlyOnceTheClientSettingsArrived) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto request = client.open_bidi();
    client.send(request, request_headers_frame(request, webtransport_connect()));
    // The request has certainly reached the server once the client's next stream has
    // been refused, so its silence on the request is the hold and not a delay.
    auto probe = client.open_uni();
    client.send(probe, Bytes{0x21});
    ASSERT_TRUE(client.run_until([&] { return client.closed_with(probe, h3::H3_STREAM_CREATION_ERROR); }));
    EXPECT_TRUE(client.received(request).bytes.empty());

    client.send(client.open_uni(), client_control_preface());
    std::optional<h3::HeaderList> response;
    ASSERT_TRUE(client.run_until([&] {
        response = response_headers(request, client.received(request).bytes);
        return response.has_value();
    }));
    EXPECT_EQ(status_of(*response), "200");
    // An accepted CONNECT stream stays open, as it carries the session; a FIN here would end it.
    EXPECT_FALSE(client.received(request).fin);
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

TEST_F(QuicEndpointTest, AnswersOtherRequestsWithAClientErrorAndEndsTheStream) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    client.send(client.open_uni(), client_control_preface());
    auto request = client.open_bidi();
    h3::HeaderList get{{":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", "/"}};
    client.send(request, request_headers_frame(request, get), true);
    ASSERT_TRUE(client.run_until([&] { return client.received(request).fin; }));
    auto response = response_headers(request, client.received(request).bytes);
    ASSERT_TRUE(response);
    // Any 4xx status passes; the exact code is not part of this check.
    EXPECT_EQ(status_of(*response).front(), '4');
}

// What the session layer saw, filled on the strand and read by the test thread.
struct SessionSink {
    // `fin` and `reset` are two different ends: an orderly one after the last byte, and an abort
    // by the peer. After either one the listener reads the stream no more.
    struct Stream {
        std::uint64_t session_id = 0;
        bool bidirectional = false;
        Bytes bytes;
        bool fin = false;
        bool reset = false;
    };
    // Guards the fields below. Go through with(), since the io thread may be writing at the same
    // moment.
    std::mutex mutex;
    std::vector<std::uint64_t> sessions;
    // Kept so that a test can address the server side of the connection later, in calls it posts
    // to the endpoint's strand.
    std::shared_ptr<QuicEndpoint::Connection> connection;
    std::optional<h3::CloseSession> closed;
    std::map<std::int64_t, Stream> streams;

    template <typename F>
    auto with(F f) {
        // The lock is held while `f` runs, so `f` must not call with() again: the mutex is not
        // recursive. The result is returned by value, which keeps references to guarded data from
        // leaking out through a plain return.
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

// Takes every stream as it comes and reads it in small pieces, so that partial reads
// and the credit they give back are exercised.
QuicEndpoint::WebTransportListener listen_into(std::shared_ptr<QuicEndpoint>& endpoint,
                                               std::shared_ptr<SessionSink> sink) {
    QuicEndpoint::WebTransportListener listener;
    listener.established = [sink](const auto& connection, std::uint64_t session_id) {
        sink->with([&](SessionSink& s) {
            s.sessions.push_back(session_id);
            s.connection = connection;
        });
    };
    listener.closed = [sink](const auto&, std::uint64_t, std::uint32_t code, const std::string& reason) {
        sink->with([&](SessionSink& s) { s.closed = h3::CloseSession{code, reason}; });
    };
    // The endpoint is captured by reference because the listener is built before start() creates
    // it; the pointer is looked up when the callback runs. The referenced variable must therefore
    // outlive the listener, as the fixture's member does.
    listener.activity = [&endpoint, sink](const std::shared_ptr<QuicEndpoint::Connection>& connection,
                                          std::uint64_t session_id) {
        // New streams are taken before anything is read, so data that came along with a stream is
        // picked up in the same call.
        for (bool bidirectional : {false, true}) {
            for (;;) {
                auto stream_id = endpoint->take_stream(*connection, session_id, bidirectional);
                if (!stream_id) break;
                sink->with([&](SessionSink& s) { s.streams[*stream_id] = {session_id, bidirectional, {}, false}; });
            }
        }
        // The ids are copied under the lock and the reading happens outside it, so the endpoint is
        // not called with the sink locked. Ended streams are left out.
        auto open = sink->with([](SessionSink& s) {
            std::vector<std::int64_t> ids;
            for (const auto& [id, stream] : s.streams) {
                if (!stream.fin && !stream.reset) ids.push_back(id);
            }
            return ids;
        });
        for (auto stream_id : open) {
            // Reads until nothing is left or the stream ends. With all 11 bytes of "hello there"
            // present, the pieces are 3, 3, 3 and 2 bytes, then an empty read ends the loop if
            // there was no FIN.
            for (;;) {
                std::uint8_t piece[3];
                auto read = endpoint->read_stream(connection, stream_id, piece);
                sink->with([&](SessionSink& s) {
                    auto& stream = s.streams[stream_id];
                    stream.bytes.insert(stream.bytes.end(), piece, piece + read.size);
                    stream.fin = read.fin;
                    stream.reset = read.reset;
                });
                if (read.size == 0 || read.fin || read.reset) break;
            }
        }
    };
    return listener;
}

// Compared as it appears on the wire, unlike session-level codes, which the tests first pass
// through h3::to_http3_error_code.
constexpr std::uint64_t buffered_stream_rejected = 0x3994bd84;

// Builds the start of a WebTransport stream: signal value, session id, content. Signal 0x54 opens
// a unidirectional stream and 0x41 a bidirectional one. For signal 0x54, session 0 and "x" the
// bytes are 40 54 00 78.
Bytes webtransport_stream(std::uint8_t signal, std::int64_t session_id, std::string_view content) {
    // The id is written as a one-byte QUIC variable-length integer, which holds values up to 63.
    EXPECT_LT(session_id, 64);
    Bytes bytes;
    bytes.reserve(3 + content.size());
    // Values from 64 up need the two-byte form, whose top bits are 01. 0x40 0x54 therefore reads
    // as 0x54, that is 84; a lone 0x54 would be taken for the first half of a longer number.
    bytes.push_back(0x40);
    bytes.push_back(signal);
    bytes.push_back(static_cast<std::uint8_t>(session_id));
    for (char c : content) bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
}

TEST_F(QuicEndpointTest, HandsWebTransportStreamsToTheirSessionOnceItIsEstablished) {
    auto sink = std::make_shared<SessionSink>();
    listener_ = listen_into(endpoint_, sink);
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto request = client.open_bidi();
    client.send(request, request_headers_frame(request, webtransport_connect()));
    // Before the client's SETTINGS the CONNECT is held, so this stream has to wait.
    auto early = client.open_uni();
    client.send(early, webtransport_stream(0x54, request, "token"), true);
    auto probe = client.open_uni();
    client.send(probe, Bytes{0x21});
    ASSERT_TRUE(client.run_until([&] { return client.closed_with(probe, h3::H3_STREAM_CREATION_ERROR); }));
    // The probe's refusal shows that the server has handled the earlier data too, so an empty sink
    // means the stream was held back and not merely late.
    EXPECT_TRUE(sink->with([](SessionSink& s) { return s.sessions.empty() && s.streams.empty(); }));

    client.send(client.open_uni(), client_control_preface());
    auto bidi = client.open_bidi();
    client.send(bidi, webtransport_stream(0x41, request, "hello there"));
    ASSERT_TRUE(client.run_until([&] {
        return sink->with([&](SessionSink& s) {
            return s.streams[early].fin && s.streams[bidi].bytes.size() == std::string_view("hello there").size();
        });
    }));
    sink->with([&](SessionSink& s) {
        EXPECT_EQ(s.sessions, std::vector<std::uint64_t>{static_cast<std::uint64_t>(request)});
        EXPECT_EQ(s.streams[early].bytes, Bytes({'t', 'o', 'k', 'e', 'n'}));
        EXPECT_FALSE(s.streams[early].bidirectional);
        EXPECT_EQ(s.streams[early].session_id, static_cast<std::uint64_t>(request));
        EXPECT_EQ(s.streams[bidi].bytes, Bytes({'h', 'e', 'l', 'l', 'o', ' ', 't', 'h', 'e', 'r', 'e'}));
        EXPECT_TRUE(s.streams[bidi].bidirectional);
        EXPECT_FALSE(s.streams[bidi].fin);
    });
}

TEST_F(QuicEndpointTest, RejectsStreamsBeyondTheWaitingLimitAndDeliversTheRest) {
    auto sink = std::make_shared<SessionSink>();
    listener_ = listen_into(endpoint_, sink);
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    std::vector<std::int64_t> streams;
    // Opens 25 streams for a session that does not exist yet: 24 that end and may wait, and one
    // more that exceeds the limit. All are opened before the next run, so the server's initial
    // stream credit has to cover them.
    for (int i = 0; i < 25; ++i) {
        streams.push_back(client.open_uni());
        // The first bidirectional stream will carry the CONNECT: session 0. The last
        // stream stays open, as the client would not learn of a rejection after its FIN.
        client.send(streams.back(), webtransport_stream(0x54, 0, "x"), i < 24);
    }
    ASSERT_TRUE(client.run_until([&] { return client.closed_with(streams.back(), buffered_stream_rejected); }));

    auto request = client.open_bidi();
    // The streams above already name session 0, so the test makes sense only if the CONNECT really
    // gets that id.
    ASSERT_EQ(request, 0);
    client.send(request, request_headers_frame(request, webtransport_connect()));
    client.send(client.open_uni(), client_control_preface());
    ASSERT_TRUE(client.run_until([&] {
        return sink->with([](SessionSink& s) {
            std::size_t ended = 0;
            for (const auto& [id, stream] : s.streams) ended += stream.fin ? 1 : 0;
            return ended == 24;
        });
    }));
    sink->with([&](SessionSink& s) {
        // Uses count() because operator[] would insert the very entry whose absence is being
        // checked.
        EXPECT_EQ(s.streams.count(streams.back()), 0u);
        EXPECT_EQ(s.streams[streams.front()].bytes, Bytes{'x'});
    });
}

// Once a request has been answered without a session, a stream that names it can never be
// delivered, so it has to be refused instead of kept waiting. The test waits for the end of the
// answer first, which puts the stream clearly after the decision.
TEST_F(QuicEndpointTest, RejectsStreamsOfARequestAnsweredWithoutASession) {
    auto sink = std::make_shared<SessionSink>();
    listener_ = listen_into(endpoint_, sink);
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    client.send(client.open_uni(), client_control_preface());
    auto request = client.open_bidi();
    h3::HeaderList get{{":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", "/"}};
    client.send(request, request_headers_frame(request, get), true);
    ASSERT_TRUE(client.run_until([&] { return client.received(request).fin; }));
    auto stream = client.open_uni();
    client.send(stream, webtransport_stream(0x54, request, "token"));
    ASSERT_TRUE(client.run_until([&] { return client.closed_with(stream, buffered_stream_rejected); }));
    EXPECT_TRUE(sink->with([](SessionSink& s) { return s.sessions.empty() && s.streams.empty(); }));
}

// A session with one bidirectional stream, established through the sink.
struct OpenSession {
    // The CONNECT stream's id, which is also the session id.
    std::int64_t request;
    std::int64_t bidi;
};

// Needs a completed handshake and a listener made by listen_into with the same sink. On a fresh
// client the request is stream 0 and the bidirectional stream is 4. It returns once the 4 bytes of
// "ping" have been read on the server, so the session is established and sink->connection is set
// by then.
OpenSession open_session(TestClient& client, const std::shared_ptr<SessionSink>& sink) {
    OpenSession opened{client.open_bidi(), -1};
    client.send(client.open_uni(), client_control_preface());
    client.send(opened.request, request_headers_frame(opened.request, webtransport_connect()));
    opened.bidi = client.open_bidi();
    client.send(opened.bidi, webtransport_stream(0x41, opened.request, "ping"));
    EXPECT_TRUE(client.run_until(
        [&] { return sink->with([&](SessionSink& s) { return s.streams[opened.bidi].bytes.size() == 4; }); }));
    return opened;
}

TEST_F(QuicEndpointTest, AnswersOnABidirectionalStreamAndClosesTheSessionWithACapsuleAndFin) {
    auto sink = std::make_shared<SessionSink>();
    listener_ = listen_into(endpoint_, sink);
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto opened = open_session(client, sink);
    auto connection = sink->with([](SessionSink& s) { return s.connection; });
    ASSERT_TRUE(connection);
    // Connection state belongs to the strand, so the calls are posted there rather than made from
    // the test thread. Both run in one handler: the answer and its FIN must still arrive although
    // the session is closed right behind them.
    asio::post(endpoint->strand(), [endpoint, connection, opened] {
        endpoint->write_stream(connection, opened.bidi, Bytes{'p', 'o', 'n', 'g'}, true);
        endpoint->close_session(connection, static_cast<std::uint64_t>(opened.request), 1000, "Invalid token");
    });
    ASSERT_TRUE(client.run_until([&] { return client.received(opened.bidi).fin && client.received(opened.request).fin; }));
    EXPECT_EQ(client.received(opened.bidi).bytes, Bytes({'p', 'o', 'n', 'g'}));
    h3::FrameParser parser(1 << 16);
    std::vector<h3::Frame> frames;
    ASSERT_TRUE(parser.feed(client.received(opened.request).bytes, frames));
    // The first frame is the HEADERS answer to the CONNECT and the second the DATA frame that
    // wraps the capsule.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].type, h3::frame_type::data);
    EXPECT_EQ(frames[1].payload, h3::encode_close_session_capsule(1000, "Invalid token"));
    // Closing a session leaves its QUIC connection open.
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

// Capsule and FIN are sent together, so the report has to carry the capsule's code and reason, not
// the 0 and empty text that a bare FIN stands for.
TEST_F(QuicEndpointTest, ReportsTheClientsCloseCapsule) {
    auto sink = std::make_shared<SessionSink>();
    listener_ = listen_into(endpoint_, sink);
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto opened = open_session(client, sink);
    client.send(opened.request, h3::encode_data_frame(h3::encode_close_session_capsule(7, "bye")), true);
    ASSERT_TRUE(client.run_until([&] { return sink->with([](SessionSink& s) { return s.closed.has_value(); }); }));
    sink->with([](SessionSink& s) { EXPECT_EQ(*s.closed, (h3::CloseSession{7, "bye"})); });
}

TEST_F(QuicEndpointTest, ReportsTheEndOfTheConnectStreamAsAClose) {
    auto sink = std::make_shared<SessionSink>();
    listener_ = listen_into(endpoint_, sink);
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto opened = open_session(client, sink);
    // An empty item with FIN ends the stream without a capsule, which counts as a close with code
    // 0 and no reason.
    client.send(opened.request, Bytes{}, true);
    ASSERT_TRUE(client.run_until([&] { return sink->with([](SessionSink& s) { return s.closed.has_value(); }); }));
    sink->with([](SessionSink& s) { EXPECT_EQ(*s.closed, (h3::CloseSession{0, ""})); });
}

// "ping" has been read by the time of the reset, so what remains to be reported is the abort
// itself, which must not look like an orderly end.
TEST_F(QuicEndpointTest, ReportsAStreamTheClientReset) {
    auto sink = std::make_shared<SessionSink>();
    listener_ = listen_into(endpoint_, sink);
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto opened = open_session(client, sink);
    client.reset(opened.bidi, h3::to_http3_error_code(3));
    ASSERT_TRUE(client.run_until([&] { return sink->with([&](SessionSink& s) { return s.streams[opened.bidi].reset; }); }));
    sink->with([&](SessionSink& s) { EXPECT_FALSE(s.streams[opened.bidi].fin); });
}

TEST_F(QuicEndpointTest, StopsTheClientSendingWithTheMappedCode) {
    auto sink = std::make_shared<SessionSink>();
    listener_ = listen_into(endpoint_, sink);
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto opened = open_session(client, sink);
    auto uni = client.open_uni();
    // Left without FIN, so the client still has a sending side that the server can stop.
    client.send(uni, webtransport_stream(0x54, opened.request, "abc"));
    ASSERT_TRUE(client.run_until([&] { return sink->with([&](SessionSink& s) { return s.streams[uni].bytes.size() == 3; }); }));
    auto connection = sink->with([](SessionSink& s) { return s.connection; });
    // The server side takes the session-level code 5; the client must see its HTTP/3 mapping on
    // the wire.
    asio::post(endpoint->strand(), [endpoint, connection, uni] { endpoint->stop_sending(connection, uni, 5); });
    ASSERT_TRUE(client.run_until([&] { return client.closed_with(uni, h3::to_http3_error_code(5)); }));
}

// Runs without the fixture, as no endpoint gets started. `holder` keeps the port bound for the
// whole test, and the io_context is never run, so create() has to report the failed bind in its
// return value.
TEST(QuicEndpointCreateTest, FailsWhenThePortIsTaken) {
    asio::io_context io;
    auto key = testkeys::ec_key("P-256");
    auto resolver = std::make_shared<RotatingCertResolver>(*crypto::to_pkcs8(key.get()));
    udp::socket holder(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto endpoint = QuicEndpoint::create(io.get_executor(), resolver, holder.local_endpoint());
    EXPECT_FALSE(endpoint);
}

}  // namespace
}  // namespace tarnwick::webtransport
