#pragma once

// One QUIC connection of the endpoint: its ngtcp2 connection and TLS session, its
// timer, its closing and draining periods and what it queued on streams. ngtcp2's
// callbacks land in its member functions. Internal to the endpoint; the layer above
// sees it as a quic::Connection.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/connection.h"
#include "quic/quic_handles.h"

namespace tarnwick::quic {

class QuicEndpoint;
class ServerCredentials;

// One clock for every timestamp handed to ngtcp2, and for the timers armed from them.
std::uint64_t now_ns();
// From the one secret random source; false when it cannot deliver.
bool random_bytes(std::uint8_t* dest, std::size_t size);
// A connection ID as the key of a route.
std::string key_of(const std::uint8_t* data, std::size_t size);
ngtcp2_addr addr_of(const boost::asio::ip::udp::endpoint& endpoint);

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
    void push(std::vector<std::uint8_t> bytes);
    void acknowledge(std::uint64_t upto);
    // Nothing more of it is offered; what was sent stays until the stream closes.
    void abandon() {
        sent = end;
        fin_sent = true;
    }
    std::size_t unsent(ngtcp2_vec* out, std::size_t max) const;
};

class QuicConnection final : public Connection, public std::enable_shared_from_this<QuicConnection> {
public:
    enum class State { open, closing, draining, dropped };

    // The connection ID, TLS and ngtcp2 parts are set up by init().
    QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, const boost::asio::ip::udp::endpoint& remote);
    ~QuicConnection() override;

    // Makes the server side of a connection for the client's first Initial (`header`,
    // as ngtcp2_accept read it). `original_dcid` when the Initial brought the token of
    // our Retry, which validated its address. False when that failed; the connection is
    // then unused.
    bool init(const ngtcp2_pkt_hd& header, const ngtcp2_cid& scid, std::shared_ptr<const ServerCredentials> credentials,
              const ngtcp2_cid* original_dcid, std::chrono::milliseconds handshake_timeout);
    void set_visitor(std::shared_ptr<ConnectionVisitor> visitor) { visitor_ = std::move(visitor); }

    State state() const { return state_; }
    void read_packet(const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from);
    void write_packets();
    // The socket took what it would not before: the packet kept back goes, then the rest.
    void on_writable();
    void start_closing(const ngtcp2_connection_close_error& error);
    void drop();
    // The connection IDs it is reached by, for the endpoint's routes.
    std::vector<std::string>& route_keys() { return route_keys_; }

    // quic::Connection
    bool is_open() const override { return state_ == State::open; }
    std::optional<std::int64_t> open_uni_stream() override;
    void write(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin) override;
    std::optional<StreamSendState> send_state(std::int64_t stream_id) const override;
    void stop_sending(std::int64_t stream_id, std::uint64_t code) override;
    void reset_stream(std::int64_t stream_id, std::uint64_t code) override;
    void abort_stream(std::int64_t stream_id, std::uint64_t code) override;
    void give_back_credit(std::int64_t stream_id, std::size_t bytes) override;
    void give_back_connection_credit(std::size_t bytes) override;
    void flush() override;
    void close(std::uint64_t error_code, std::string_view reason) override;
    // Closes with CONNECTION_REFUSED: a stranger that may not stay.
    void refuse();
    void close_soon(std::uint64_t error_code, std::string reason) override;
    void mark_authenticated() override;

    // ngtcp2's callbacks, forwarded.
    int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
    int on_remove_connection_id(const ngtcp2_cid& cid);
    int on_handshake_completed();
    int on_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data, std::size_t size);
    int on_stream_close(std::int64_t stream_id);
    int on_stream_reset(std::int64_t stream_id);
    int on_acked_stream_data(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length);
    int on_extend_max_stream_data(std::int64_t stream_id);
    ngtcp2_conn* conn() const { return conn_.get(); }

private:
    friend class QuicEndpoint;

    // Sends datagrams of `segment` bytes each that lie back to back in `data`. False when
    // the socket would block; they are then kept and sent once it is writable.
    bool send_packet(const std::uint8_t* data, std::size_t size, std::size_t segment,
                     const boost::asio::ip::udp::endpoint& to);
    std::int64_t next_stream_to_write() const;
    void start_draining();
    // A packet arrived during the closing period: the close may be sent again.
    void answer_while_closing(std::size_t size, const boost::asio::ip::udp::endpoint& from);
    void arm_timer();
    void arm_timer_at(std::uint64_t deadline_ns);
    void on_timer();
    // Tells the visitor, once, that the connection is no longer open.
    void announce_gone();

    const std::shared_ptr<QuicEndpoint> endpoint_;
    std::shared_ptr<ConnectionVisitor> visitor_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    // Declared in this order so that ngtcp2 goes first, then the TLS session it drives,
    // then the credentials that session reads.
    std::shared_ptr<const ServerCredentials> credentials_;
    GnutlsSessionPtr tls_;
    NgtcpConnPtr conn_;
    boost::asio::ip::udp::endpoint remote_;
    std::vector<std::string> route_keys_;
    boost::asio::steady_timer timer_;
    // Closes a stranger's connection that was not authenticated in time.
    boost::asio::steady_timer authentication_timer_;
    // The endpoint's budgets: what the connection is counted under, and as what.
    std::string address_key_;
    bool stranger_ = true;
    bool handshake_under_way_ = true;
    bool address_validated_ = false;  // by the token of our Retry
    std::uint64_t timer_generation_ = 0;
    std::uint64_t timer_deadline_ns_ = 0;  // of the armed wait; 0 when none is armed
    // A packet the socket would not take yet; nothing more is written until it went.
    std::vector<std::uint8_t> pending_packet_;
    std::size_t pending_segment_ = 0;
    boost::asio::ip::udp::endpoint pending_to_;
    // Repeated to a client that keeps sending during the closing period: only on its
    // path, after the 1st, 2nd, 4th, 8th ... packet, and while the path is not validated
    // within three times the bytes that arrived meanwhile.
    std::vector<std::uint8_t> close_packet_;
    bool closing_path_validated_ = false;
    std::uint64_t closing_packets_ = 0;
    std::uint64_t next_close_repeat_ = 1;
    std::uint64_t closing_bytes_received_ = 0;
    std::uint64_t closing_bytes_sent_ = 0;
    State state_ = State::open;
    std::map<std::int64_t, SendBuffer> send_streams_;
    bool reading_ = false;
    bool handshake_announced_ = false;
    bool gone_announced_ = false;
};

}  // namespace tarnwick::quic
