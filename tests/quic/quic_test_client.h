#pragma once

// A QUIC client (ngtcp2 + GnuTLS) driven by polling from the caller's thread, and a
// thin browser-like WebTransport layer on top of it, for tests and benchmarks against
// the endpoint on loopback. Nothing here depends on a test framework: set-up failures
// throw std::runtime_error.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "h3/h3_frame.h"
#include "quic/quic_handles.h"
#include "h3/webtransport_capsule.h"
#include "h3/webtransport_connect.h"

namespace tarnwick::webtransport::quictest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A bare QUIC client, enough to drive a handshake, to exchange stream data and to see
// how the server closes. The server is verified by comparing the presented certificate
// with the one expected, as a browser pins by hash.
class TestClient {
public:
    enum class Outcome { handshake_completed, closed, timed_out };

    struct Options {
        std::string alpn = "h3";
        // Flow-control windows we grant the server: the connection, streams we open
        // (bidi_local: what the server may send on them), streams it opens.
        std::uint64_t max_data = 16 << 20;
        std::uint64_t max_stream_data_bidi_local = 4 << 20;
        std::uint64_t max_stream_data_bidi_remote = 4 << 20;
        std::uint64_t max_stream_data_uni = 4 << 20;
        // The server opens its control stream and may open the two QPACK streams.
        std::uint64_t max_streams_uni = 3;
        std::uint64_t max_streams_bidi = 0;
        // Part of the server's probe timeout, and so of how long its closing period lasts.
        std::chrono::milliseconds max_ack_delay{25};
        // Any of 127/8 works on loopback, so a test can play clients from several
        // addresses.
        std::string local_address = "127.0.0.1";
    };

    TestClient(const boost::asio::ip::udp::endpoint& server, Options options);
    TestClient(const boost::asio::ip::udp::endpoint& server, std::string alpn);

    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Drives the connection until its handshake completed (when `until_closed` is
    // false) or until it ends, or until `limit` has passed.
    Outcome run(std::chrono::milliseconds limit, bool until_closed = false);
    // Drives the connection until `condition` holds; false when it ended or `limit`
    // passed first. The condition is also checked every 10 ms, so it may look at
    // state that other threads change.
    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s);

    std::int64_t open_uni();
    std::int64_t open_bidi();

    // Queued and sent by the next run; kept until the server acknowledged it.
    void send(std::int64_t stream_id, Bytes bytes, bool fin = false);
    // Bytes queued on the stream that the server has not acknowledged yet, so that a
    // sender can keep a bounded amount in flight.
    std::uint64_t unacknowledged(std::int64_t stream_id) const;
    // Abandons our half of the stream (RESET_STREAM); sent by the next run.
    void reset(std::int64_t stream_id, std::uint64_t code);

    // Stops consuming the stream: what arrives is held and the stream's flow-control
    // credit is not given back, as when an application stops reading. The connection's
    // credit still is, so other streams go on.
    void pause_reading(std::int64_t stream_id);
    // Hands over what was held and gives its credit back.
    void resume_reading(std::int64_t stream_id);

    // Takes the stream's bytes as they are consumed instead of keeping them in
    // received(); `fin` is set with the last call.
    using Sink = std::function<void(std::span<const std::uint8_t> bytes, bool fin)>;
    void set_sink(std::int64_t stream_id, Sink sink);

    struct Received {
        Bytes bytes;
        bool fin = false;
    };
    // What was consumed on a stream without a sink.
    const Received& received(std::int64_t stream_id) { return received_[stream_id]; }
    // The stream was closed with this application error code (a STOP_SENDING from the
    // server makes ngtcp2 reset the stream with its code, which closes it so).
    bool closed_with(std::int64_t stream_id, std::uint64_t code) const;

    bool closed() const { return closed_; }
    bool handshake_completed() const { return completed_; }
    // What the server's CONNECTION_CLOSE said.
    ngtcp2_connection_close_error close_error() const;
    std::string close_reason() const;

    std::vector<unsigned char> server_certificate() const;
    std::string negotiated_alpn() const;
    // The connection ID our packets carry, and the stateless reset token the server gave
    // with it (none before its transport parameters arrived).
    Bytes server_connection_id() const;
    std::optional<Bytes> stateless_reset_token() const;
    const boost::asio::ip::udp::endpoint& local_endpoint() const { return local_; }

    // Bypassing QUIC, for probing the server from this client's address once the
    // connection is over: a datagram sent as is, and the datagrams that arrive within
    // `wait` after the last one.
    void send_datagram(std::span<const std::uint8_t> datagram);
    std::vector<Bytes> receive_datagrams(std::chrono::milliseconds wait);

    // One round of the polling loop, split so that several clients can share one
    // poll() (see run_all_until).
    boost::asio::ip::udp::socket::native_handle_type native_handle();
    // Sends what can be sent now.
    void flush();
    // Reads every datagram waiting, then handles an expired timer.
    void receive_and_expire();
    // Nanoseconds until the connection's next timer, or none.
    std::optional<std::chrono::nanoseconds> until_expiry() const;

private:
    // What we queued on one stream, from its first unacknowledged byte: ngtcp2 points
    // into these bytes until the server acknowledged them.
    struct SendQueue {
        std::deque<Bytes> chunks;
        std::uint64_t base = 0;      // stream offset of chunks.front()
        std::size_t next = 0;        // first chunk not wholly handed to ngtcp2
        std::size_t next_taken = 0;  // bytes of that chunk handed over
        bool fin = false;
        bool fin_sent = false;
        bool blocked = false;
        bool all_taken() const { return next == chunks.size(); }
        bool has_pending() const { return !blocked && (!all_taken() || (fin && !fin_sent)); }
        void take(std::size_t count);
        void acknowledge(std::uint64_t upto);
        // Fills `out` with what ngtcp2 has not taken; true when that reaches the end.
        bool untaken(ngtcp2_vec* out, std::size_t max, std::size_t& count) const;
    };
    struct Paused {
        Bytes held;
        bool fin = false;
        std::uint64_t credit = 0;
    };

    static int on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t offset,
                              const std::uint8_t* data, std::size_t size, void* user_data, void* stream_user_data);
    void consume(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin);
    ngtcp2_path path();
    std::int64_t next_stream_to_write();

    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint server_;
    boost::asio::ip::udp::endpoint local_;
    std::map<std::int64_t, SendQueue> sending_;
    std::map<std::int64_t, Received> received_;
    std::map<std::int64_t, Sink> sinks_;
    std::map<std::int64_t, Paused> paused_;
    std::map<std::int64_t, std::uint64_t> closed_with_;
    std::vector<std::uint8_t> receive_buffer_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    quic::GnutlsCertificateCredentialsPtr credentials_;
    quic::GnutlsSessionPtr tls_;
    quic::NgtcpConnPtr conn_;
    bool completed_ = false;
    bool closed_ = false;
};

// Drives several clients from one thread until `condition` holds; false when `limit`
// passed first or every client ended without it holding.
bool run_all_until(std::span<TestClient* const> clients, const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = 5s);
inline bool run_all_until(std::initializer_list<TestClient*> clients, const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = 5s) {
    return run_all_until(std::span<TestClient* const>(clients.begin(), clients.size()), condition, limit);
}

// HTTP/3 and WebTransport pieces as a browser sends them.

// The client's control stream: stream type, then SETTINGS.
Bytes client_control_preface();
// A HEADERS frame carrying `headers` for the request on `stream_id`.
Bytes request_headers_frame(std::int64_t stream_id, const h3::HeaderList& headers);
// A WebTransport CONNECT to 127.0.0.1/session.
h3::HeaderList webtransport_connect();
// The header list of the first HEADERS frame in `bytes`, or nothing while it is not
// complete.
std::optional<h3::HeaderList> response_headers(std::int64_t stream_id, const Bytes& bytes);
std::string status_of(const h3::HeaderList& headers);
// A WebTransport stream's first bytes: `signal` (0x54 uni, 0x41 bidi), session id, then
// `content`.
Bytes webtransport_stream(std::uint8_t signal, std::int64_t session_id, std::string_view content);

// A browser's side of one WebTransport session: a session on the first bidirectional
// stream, a token on a unidirectional stream, then one bidirectional control stream
// carrying 4-byte little-endian length-prefixed messages both ways.
class WebTransportTestClient {
public:
    explicit WebTransportTestClient(const boost::asio::ip::udp::endpoint& server, TestClient::Options options = {});

    TestClient& quic() { return client_; }

    // Handshake, control stream with SETTINGS, CONNECT; true once the server answered
    // 200.
    bool open_session(std::chrono::milliseconds limit = 5s);
    std::int64_t session_id() const { return session_id_; }
    std::optional<std::string> response_status() const;

    // The token on a new unidirectional stream, ended with FIN.
    std::int64_t send_token(std::span<const std::uint8_t> token);
    std::int64_t send_token(std::string_view token);
    // Opens the control stream; its signal goes out with the next run.
    std::int64_t open_control();
    std::int64_t control_stream() const { return control_; }
    // One length-prefixed message on the control stream.
    void send_frame(std::span<const std::uint8_t> payload);
    // Raw bytes on the control stream, and its end when `fin`.
    void send_raw(Bytes bytes, bool fin = false);

    // Stops and resumes reading the control stream (see TestClient::pause_reading).
    void pause_control() { client_.pause_reading(control_); }
    void resume_control() { client_.resume_reading(control_); }

    // Messages received on the control stream, in order, unless a handler takes them.
    const std::vector<Bytes>& frames() const { return frames_; }
    using FrameHandler = std::function<void(std::span<const std::uint8_t> payload)>;
    void set_frame_handler(FrameHandler handler) { handler_ = std::move(handler); }
    std::size_t frame_count() const { return frame_count_; }
    std::uint64_t control_bytes() const { return control_bytes_; }
    bool control_ended() const { return control_fin_; }

    // The server's CLOSE_WEBTRANSPORT_SESSION capsule on the CONNECT stream.
    const std::optional<h3::CloseSession>& close_capsule() const { return close_; }
    bool connect_stream_ended() const { return connect_fin_; }
    bool connection_closed() const { return client_.closed(); }

    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
        return client_.run_until(condition, limit);
    }

private:
    void on_connect_stream(std::span<const std::uint8_t> bytes, bool fin);
    void on_control_stream(std::span<const std::uint8_t> bytes, bool fin);

    TestClient client_;
    std::int64_t session_id_ = -1;
    std::int64_t control_ = -1;
    h3::FrameParser connect_frames_{1 << 16};
    h3::CapsuleParser capsules_{1 << 16};
    std::optional<h3::HeaderList> response_;
    std::optional<h3::CloseSession> close_;
    bool connect_fin_ = false;
    Bytes pending_;
    std::size_t pending_start_ = 0;
    std::vector<Bytes> frames_;
    FrameHandler handler_;
    std::size_t frame_count_ = 0;
    std::uint64_t control_bytes_ = 0;
    bool control_fin_ = false;
};

}  // namespace tarnwick::webtransport::quictest
