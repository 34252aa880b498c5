#pragma once

// A QUIC server endpoint on one UDP socket. Every ngtcp2 and GnuTLS object of the
// endpoint lives on one strand, so none of them needs a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.h"
#include "quic/quic_handles.h"

namespace tarnwick {
class RotatingCertResolver;
struct RotatingCertificate;
}

namespace tarnwick::quic {

class ServerCredentials;

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
public:
    struct Options {
        // A connection that hears nothing from its client for this long is dropped.
        std::chrono::milliseconds idle_timeout{30'000};
        // A handshake that has not completed by then is dropped.
        std::chrono::milliseconds handshake_timeout{10'000};
        // Initials that would open more connections than this are ignored, which bounds
        // the memory a flood of handshakes can take.
        std::size_t max_connections = 256;
        // Hands a burst of datagrams to the kernel in one call where it can split them;
        // off sends one datagram per call.
        bool segmentation_offload = true;
    };

    // Binds the socket at once so that a taken port fails here. Nothing is received
    // before start().
    static Result<std::shared_ptr<QuicEndpoint>> create(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<RotatingCertResolver> certificates,
                                                        const boost::asio::ip::udp::endpoint& bind, Options options);
    static Result<std::shared_ptr<QuicEndpoint>> create(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<RotatingCertResolver> certificates,
                                                        const boost::asio::ip::udp::endpoint& bind) {
        return create(std::move(executor), std::move(certificates), bind, Options{});
    }

    ~QuicEndpoint();

    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;

    void start();
    // Closes every connection with an application close carrying `error_code` and
    // `reason`, and stops receiving. May be called from any thread; returns at once.
    void shutdown(std::uint64_t error_code, std::string_view reason);

    const boost::asio::ip::udp::endpoint& local_endpoint() const { return local_endpoint_; }

    // Connections currently held, in any state.
    std::size_t connection_count() const { return connection_count_.load(); }
    // Connections whose handshake completed, since creation.
    std::size_t handshakes_completed() const { return handshakes_completed_.load(); }

    struct Connection;
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // The WebTransport side, for the session layer. Everything below runs on the
    // strand only, and the listener is called on it, outside ngtcp2's callbacks.
    struct WebTransportListener {
        // A CONNECT was answered 200; `session_id` is its stream.
        std::function<void(const std::shared_ptr<Connection>&, std::uint64_t session_id)> established;
        // Something arrived for the session: a stream, bytes, an end of stream.
        std::function<void(const std::shared_ptr<Connection>&, std::uint64_t session_id)> activity;
        // The client ended the session: a close capsule (its code and reason), or the
        // end of the CONNECT stream (code 0), or a malformed capsule (code 0).
        std::function<void(const std::shared_ptr<Connection>&, std::uint64_t session_id, std::uint32_t code,
                           const std::string& reason)>
            closed;
        // Sent bytes were acknowledged, or a stream closed: writers waiting for room in
        // a send buffer may go on.
        std::function<void(const std::shared_ptr<Connection>&)> writable;
        // The connection left the open state (closing, draining or dropped); nothing
        // more happens on it.
        std::function<void(const std::shared_ptr<Connection>&)> gone;
    };
    // Set before start().
    void set_webtransport_listener(WebTransportListener listener) { listener_ = std::move(listener); }
    const Strand& strand() const { return strand_; }

    // The oldest stream of that direction the client opened for the session and that
    // was not taken yet.
    std::optional<std::int64_t> take_stream(Connection& connection, std::uint64_t session_id, bool bidirectional);
    struct ReadResult {
        std::size_t size = 0;
        bool fin = false;    // every byte was read and the client ended the stream
        bool reset = false;  // the client abandoned the stream; its unread bytes are gone
    };
    // Copies buffered bytes out; only then does the client get the flow-control credit
    // for them back.
    ReadResult read_stream(const std::shared_ptr<Connection>& connection, std::int64_t stream_id,
                           std::span<std::uint8_t> out);

    // Tells the client to stop sending on the stream (STOP_SENDING with the HTTP/3 code
    // of a WebTransport code) and forgets what it sent and was not read.
    void stop_sending(const std::shared_ptr<Connection>& connection, std::int64_t stream_id, std::uint32_t code);
    // Abandons our half of the stream (RESET_STREAM, same code mapping).
    void reset_stream(const std::shared_ptr<Connection>& connection, std::int64_t stream_id, std::uint32_t code);
    // Queues bytes on a WebTransport stream of the client's that we may answer on, and
    // its FIN after them when `fin`. False when the connection or the stream is closed.
    bool write_stream(const std::shared_ptr<Connection>& connection, std::int64_t stream_id,
                      std::vector<std::uint8_t> bytes, bool fin);
    // Bytes queued on that stream and not yet acknowledged; none once the stream is
    // closed or when it is not ours to write.
    std::optional<std::size_t> unacknowledged(const Connection& connection, std::int64_t stream_id) const;
    static bool is_open(const Connection& connection);
    // Closes the connection with an application close once what was queued had a few
    // round trips to reach the client.
    void close_connection_soon(const std::shared_ptr<Connection>& connection, std::uint64_t error_code,
                               std::string reason);
    // Ends the session from our side: a close capsule, then FIN on the CONNECT stream.
    // The connection stays open so that the client can read them.
    void close_session(const std::shared_ptr<Connection>& connection, std::uint64_t session_id, std::uint32_t code,
                       std::string_view reason);

private:
    QuicEndpoint(Strand strand, boost::asio::ip::udp::socket socket, std::shared_ptr<RotatingCertResolver> certificates,
                 GnutlsPriorityPtr priority, Options options);

    boost::asio::awaitable<void> receive_loop();
    void on_datagram(const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from);
    void accept_connection(const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from);
    void read_packet(const std::shared_ptr<Connection>& connection, const std::uint8_t* data, std::size_t size,
                     const boost::asio::ip::udp::endpoint& from);
    // Applies what the HTTP/3 layer decided while the packet was read: our control
    // stream, stream shutdowns, a connection error; then writes.
    void after_read(const std::shared_ptr<Connection>& connection);
    void write_packets(const std::shared_ptr<Connection>& connection);
    // Tells the WebTransport listener what the last packet brought.
    void notify(const std::shared_ptr<Connection>& connection);
    static std::int64_t next_stream_to_write(Connection& connection);
    void start_closing(const std::shared_ptr<Connection>& connection, const ngtcp2_connection_close_error& error);
    void start_draining(const std::shared_ptr<Connection>& connection);
    void arm_timer(const std::shared_ptr<Connection>& connection);
    void arm_timer_at(const std::shared_ptr<Connection>& connection, std::uint64_t deadline_ns);
    void on_timer(const std::shared_ptr<Connection>& connection);
    // Sends datagrams of `segment` bytes each (the last may be shorter) that lie back to
    // back in `data`. False when the socket would block; they are then kept and sent
    // once it is writable.
    bool send_packet(const std::shared_ptr<Connection>& connection, const std::uint8_t* data, std::size_t size,
                     std::size_t segment, const boost::asio::ip::udp::endpoint& to);
    boost::system::error_code transmit(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                       const boost::asio::ip::udp::endpoint& to);
    void wait_writable();
    void drop(const std::shared_ptr<Connection>& connection);
    // Tells the listener, once, that the connection is no longer open.
    void announce_gone(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<const ServerCredentials> current_credentials();
    void do_shutdown(std::uint64_t error_code, const std::string& reason);

    // ngtcp2 callbacks that need the endpoint.
    friend struct QuicCallbacks;
    Result<void> add_connection_id(const std::shared_ptr<Connection>& connection, const ngtcp2_cid& cid);
    void remove_connection_id(const ngtcp2_cid& cid);

    Strand strand_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint local_endpoint_;
    std::shared_ptr<RotatingCertResolver> certificates_;
    GnutlsPriorityPtr priority_;
    Options options_;
    std::vector<std::uint8_t> static_secret_;
    // Keyed by connection ID bytes; one connection appears under each of its IDs.
    std::unordered_map<std::string, std::shared_ptr<Connection>> routes_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::weak_ptr<Connection>> blocked_;
    bool waiting_writable_ = false;
    // Whether the kernel splits one large send into datagrams (UDP GSO).
    bool segmentation_offload_ = false;
    bool stopped_ = false;
    std::vector<std::uint8_t> send_buffer_;
    std::vector<std::uint8_t> receive_buffer_;
    std::atomic<std::size_t> connection_count_{0};
    std::atomic<std::size_t> handshakes_completed_{0};
    // The credentials of the certificate generation last seen, reused until it rotates.
    std::shared_ptr<const RotatingCertificate> credentials_source_;
    std::shared_ptr<const ServerCredentials> credentials_;
    WebTransportListener listener_;
};

}  // namespace tarnwick::quic
