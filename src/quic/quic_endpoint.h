#pragma once

// A QUIC server endpoint on one UDP socket: it accepts connections up to a cap, routes
// datagrams to them by connection ID and hands each to a visitor made for it. Every
// ngtcp2 and GnuTLS object of the endpoint lives on one strand, so none of them needs a
// lock; neither kind of object appears in this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.h"
#include "quic/connection.h"
#include "quic/udp_socket.h"

namespace tarnwick {
class RotatingCertResolver;
}

namespace tarnwick::quic {

class QuicConnection;
class ServerTlsContext;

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
        // Connections not authenticated yet (see Connection::mark_authenticated) are
        // strangers': they get this many of the places, and one source address (an IPv6
        // /64 counts as one) this many of those. The rest of max_connections is kept for
        // authenticated connections, which strangers therefore never crowd out. When the
        // strangers' places are all taken, an address holding none takes the oldest place
        // of the address holding the most (if that is more than one).
        std::size_t max_strangers = 192;
        std::size_t max_strangers_per_address = 16;
        // A stranger's connection is closed when it has not been authenticated by then,
        // so that kept-alive connections that never present credentials do not stay.
        std::chrono::milliseconds authentication_timeout{20'000};
        // Called on the endpoint's strand once no stranger is left after at least
        // `stranger_burst` strangers' connections ended: the memory of a flood is free
        // again, and the service hands it back to the system (the allocator keeps it).
        std::function<void()> on_strangers_gone;
        std::size_t stranger_burst = 64;
        // With this many handshakes under way, an Initial must bring the token of a Retry
        // we sent, which proves its source address real before any state is kept, and new
        // connections get the shorter handshake timeout.
        std::size_t retry_threshold = 32;
        std::chrono::milliseconds pressed_handshake_timeout{3'000};
        // Hands a burst of datagrams to the kernel in one call where it can split them;
        // off sends one datagram per call.
        bool segmentation_offload = true;
        // Stateless resets and Version Negotiation answer packets whose source anyone can
        // forge, so together they go out at most this often, after a burst.
        double stateless_replies_per_second = 100;
        std::size_t stateless_reply_burst = 20;
    };

    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    // Makes the visitor of a new connection, on the strand. The connection holds it; it
    // may hold the connection.
    using VisitorFactory = std::function<std::shared_ptr<ConnectionVisitor>(const std::shared_ptr<Connection>&)>;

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

    // Set before start().
    void set_visitor_factory(VisitorFactory factory) { visitor_factory_ = std::move(factory); }
    void start();
    // Closes every connection with an application close carrying `error_code` and
    // `reason`, and stops receiving. May be called from any thread; returns at once.
    void shutdown(std::uint64_t error_code, std::string_view reason);

    const boost::asio::ip::udp::endpoint& local_endpoint() const { return socket_.local_endpoint(); }
    const Strand& strand() const { return strand_; }

    // Connections currently held, in any state.
    std::size_t connection_count() const { return connection_count_.load(); }
    // Connections whose handshake completed, since creation.
    std::size_t handshakes_completed() const { return handshakes_completed_.load(); }
    // Retry packets sent, since creation.
    std::size_t retries_sent() const { return retries_sent_.load(); }

private:
    friend class QuicConnection;

    // A token bucket: `burst` replies at once, refilled at `per_second`.
    class ReplyBudget {
    public:
        ReplyBudget(double per_second, std::size_t burst)
            : per_second_(per_second), burst_(static_cast<double>(burst)), tokens_(burst_) {}
        bool take(std::chrono::steady_clock::time_point now);

    private:
        double per_second_;
        double burst_;
        double tokens_;
        std::chrono::steady_clock::time_point last_{};
    };

    QuicEndpoint(Strand strand, UdpSocket socket, std::unique_ptr<ServerTlsContext> tls, Options options);

    boost::asio::awaitable<void> receive_loop();
    void on_datagram(const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from);
    void accept_connection(const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from);
    void send_version_negotiation(const std::uint8_t* data, std::size_t size,
                                  const boost::asio::ip::udp::endpoint& from);
    void send_stateless_reset(const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from);
    // A datagram no connection asked for; lost when the socket would block.
    void send_stateless(std::size_t size, const boost::asio::ip::udp::endpoint& to);
    void do_shutdown(std::uint64_t error_code, const std::string& reason);

    // For the connections.
    Result<void> add_route(const std::shared_ptr<QuicConnection>& connection, std::string key);
    void remove_route(const std::string& key);
    // The connection was dropped: its routes and its place go.
    void forget(const std::shared_ptr<QuicConnection>& connection);
    // The connection's handshake is no longer under way (completed, or the connection
    // went); it is no longer a stranger's (authenticated, or gone). Each counts once.
    void settle_handshake(QuicConnection& connection);
    void leave_strangers(QuicConnection& connection);
    // Whether a stranger from `key` may have a place, freeing one if that is fair.
    bool make_room_for_stranger(const std::string& key);
    // `connection` has a packet the socket would not take; it hears once it would.
    void wait_writable(const std::shared_ptr<QuicConnection>& connection);

    Strand strand_;
    UdpSocket socket_;
    std::unique_ptr<ServerTlsContext> tls_;
    Options options_;
    VisitorFactory visitor_factory_;
    std::vector<std::uint8_t> static_secret_;
    std::vector<std::uint8_t> retry_secret_;
    ReplyBudget stateless_replies_;
    std::size_t strangers_ = 0;
    std::size_t strangers_gone_ = 0;
    // Keyed by address_key().
    std::unordered_map<std::string, std::size_t> strangers_by_address_;
    std::size_t handshakes_under_way_ = 0;
    // Keyed by connection ID bytes; one connection appears under each of its IDs.
    std::unordered_map<std::string, std::shared_ptr<QuicConnection>> routes_;
    std::vector<std::shared_ptr<QuicConnection>> connections_;
    std::vector<std::weak_ptr<QuicConnection>> blocked_;
    bool waiting_writable_ = false;
    bool stopped_ = false;
    std::vector<std::uint8_t> send_buffer_;
    std::vector<std::uint8_t> receive_buffer_;
    std::atomic<std::size_t> connection_count_{0};
    std::atomic<std::size_t> handshakes_completed_{0};
    std::atomic<std::size_t> retries_sent_{0};
};

}  // namespace tarnwick::quic
