/*
 * Runs the UDP side of a QUIC server: one coroutine reads datagrams, and the connection ID in each
 * decides what happens to it. A known ID leads to its connection; otherwise a long header may
 * found a new connection, while other packets get at most a small stateless reply. New connections
 * count as strangers, in total and per address, until that standing is taken from them, and the
 * handshakes under way decide when clients must first prove their address by a Retry. The receive
 * loop, shutdown and socket waits run on one strand, so the tables, counters and shared buffers
 * need no lock.
 */
#include "quic/quic_endpoint.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "core/spawn.h"
#include "quic/quic_connection.h"
#include "quic/quic_log.h"
#include "quic/quic_tls.h"

namespace tarnwick::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Short headers carry a connection ID without its length, so the IDs made up here share one
// length, which is also handed to the decoder. Changing it in one place alone would break routing.
constexpr std::size_t connection_id_length = 18;
// The 65535 bytes a UDP length field can express, less the 8-byte UDP header, so a received
// datagram fits the buffer whole.
constexpr std::size_t max_udp_payload = 65'527;
// The shortest short-header packet that could be meant for one of our connections: the
// first byte, our connection ID, then the 4 + 16 bytes header protection samples.
constexpr std::size_t min_short_packet = 1 + connection_id_length + 4 + 16;
// A reset is always a byte shorter than what provoked it, so two endpoints that each
// take the other's for an unknown packet run out of bytes; beyond this it gains nothing.
constexpr std::size_t max_stateless_reset = 64;

// How long the token of a Retry is honoured: the client answers at once.
constexpr std::chrono::seconds retry_token_lifetime{10};

bool is_long_header(std::uint8_t first) { return (first & 0x80) != 0; }

std::uint64_t to_ns(std::chrono::nanoseconds duration) { return static_cast<std::uint64_t>(duration.count()); }

// What one source of connections is counted under: an IPv4 address, or an IPv6 /64,
// which one party usually holds whole.
std::string address_key(const udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto v6 = address.to_v6();
    // An IPv4 client on a dual-stack socket appears as ::ffff:a.b.c.d. The first eight bytes of
    // that are the same for all such clients, so without this step they would share one count.
    if (v6.is_v4_mapped()) {
        const auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = v6.to_bytes();
    // Eight bytes are the /64 prefix: 2001:db8:0:1::1 and 2001:db8:0:1::2 give the same key. IPv4
    // keys have four bytes, so the two kinds cannot collide.
    return std::string(bytes.begin(), bytes.begin() + 8);
}

// A Retry for `header`'s Initial into `out`: a new connection ID and a token that binds
// it, the client's address and the Initial's destination ID. Its size, or 0.
std::size_t write_retry(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& header, const udp::endpoint& from,
                        const std::vector<std::uint8_t>& secret) {
    ngtcp2_cid retry_scid{};
    retry_scid.datalen = connection_id_length;
    if (!random_bytes(retry_scid.data, retry_scid.datalen)) return 0;
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const auto address = addr_of(from);
    // The client repeats the token in an Initial sent to retry_scid, so accept_connection()
    // verifies it with that packet's destination ID. The Initial's original ID travels inside the
    // token, which is why nothing about the client has to be remembered here.
    auto token_size = ngtcp2_crypto_generate_retry_token(token, secret.data(), secret.size(), header.version,
                                                         address.addr, address.addrlen, &retry_scid, &header.dcid,
                                                         now_ns());
    if (token_size < 0) return 0;
    auto written = ngtcp2_crypto_write_retry(out.data(), out.size(), header.version, &header.scid, &retry_scid,
                                             &header.dcid, token, static_cast<std::size_t>(token_size));
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

}  // namespace

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("tarnwick::webtransport::quic");
    return logger;
}

// Yields an endpoint that is not yet receiving; start() does that. Both secrets are drawn afresh,
// so Retry tokens issued by one endpoint do not verify at another. If a step fails, what was built
// so far is released on return.
Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(asio::any_io_executor executor,
                                                           std::shared_ptr<RotatingCertResolver> certificates,
                                                           const udp::endpoint& bind, Options options) {
    auto tls = ServerTlsContext::create(std::move(certificates));
    if (!tls) return std::unexpected(std::move(tls.error()));
    auto strand = asio::make_strand(executor);
    auto socket = UdpSocket::open(strand, bind, options.segmentation_offload);
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto endpoint = std::shared_ptr<QuicEndpoint>(new QuicEndpoint(strand, std::move(*socket), std::move(*tls), options));
    if (!random_bytes(endpoint->static_secret_.data(), endpoint->static_secret_.size()) ||
        !random_bytes(endpoint->retry_secret_.data(), endpoint->retry_secret_.size())) {
        return fail("no random bytes for the endpoint's secrets");
    }
    return endpoint;
}

QuicEndpoint::QuicEndpoint(Strand strand, UdpSocket socket, std::unique_ptr<ServerTlsContext> tls, Options options)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      tls_(std::move(tls)),
      options_(options),
      static_secret_(32),
      retry_secret_(32),
      stateless_replies_(options_.stateless_replies_per_second, options_.stateless_reply_burst),
      send_buffer_(max_udp_payload),
      receive_buffer_(max_udp_payload) {}

QuicEndpoint::~QuicEndpoint() = default;

// Needs an endpoint already owned by a shared_ptr, because the loop takes shared_from_this(). The
// loop then keeps the endpoint alive until it ends.
void QuicEndpoint::start() { asio::co_spawn(strand_, receive_loop(), rethrow_fault); }

// May be called from outside the strand. The reason is copied because the caller's view may be
// gone by the time the posted work runs.
void QuicEndpoint::shutdown(std::uint64_t error_code, std::string_view reason) {
    asio::post(strand_, [self = shared_from_this(), error_code, reason = std::string(reason)] {
        self->do_shutdown(error_code, reason);
    });
}

void QuicEndpoint::do_shutdown(std::uint64_t error_code, const std::string& reason) {
    if (stopped_) return;
    // Set before the connections are closed, so that whatever their closing sets off finds an
    // endpoint that accepts nobody, sends no stateless reply and starts no new wait.
    stopped_ = true;
    // A copy, because forget() erases from connections_ and would invalidate the loop if closing
    // or dropping a connection leads there.
    auto connections = connections_;
    for (const auto& connection : connections) {
        connection->close(error_code, reason);
        connection->drop();
    }
    // Last, so the socket is still open for what the connections send while closing.
    socket_.close();
}

// Waits for readability, then reads until the socket would block, so one wakeup serves a whole
// burst. A failed wait ends the loop, whereas a failed read merely skips to the next one.
asio::awaitable<void> QuicEndpoint::receive_loop() {
    auto self = shared_from_this();
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto& socket = socket_.get();
    for (;;) {
        if (stopped_) co_return;
        auto [ec] = co_await socket.async_wait(udp::socket::wait_read, token);
        // Tested before the error, since closing the socket in do_shutdown() ends the wait with
        // one that deserves no warning.
        if (stopped_) co_return;
        if (ec) {
            log()->warn("waiting on the QUIC socket failed: {}", ec.message());
            co_return;
        }
        for (;;) {
            udp::endpoint from;
            boost::system::error_code receive_error;
            auto size = socket.receive_from(asio::buffer(receive_buffer_), from, 0, receive_error);
            if (receive_error == asio::error::would_block || receive_error == asio::error::try_again) break;
            // An ICMP error about an earlier send surfaces here; it is not about this read.
            if (receive_error) continue;
            on_datagram(receive_buffer_.data(), size, from);
            if (stopped_) co_return;
        }
    }
}

// A token bucket, refilled by elapsed time at each call and capped at the burst. With 100 per
// second, a burst of 200 and 30 tokens left, a call half a second later finds 80 and leaves 79.
// The first call has no earlier time to measure from and adds nothing.
bool QuicEndpoint::ReplyBudget::take(std::chrono::steady_clock::time_point now) {
    if (last_ != std::chrono::steady_clock::time_point{}) {
        const std::chrono::duration<double> elapsed = now - last_;
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * per_second_);
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

// Tries the routes before looking at the header form, because a client's later Initials also have
// long headers and must reach the connection they already founded. Datagrams that cannot be
// decoded are dropped without an answer.
void QuicEndpoint::on_datagram(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    ngtcp2_version_cid ids{};
    const int decoded = ngtcp2_pkt_decode_version_cid(&ids, data, size, connection_id_length);
    if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(data, size, from);
        return;
    }
    if (decoded != 0) return;
    auto found = routes_.find(key_of(ids.dcid, ids.dcidlen));
    if (found != routes_.end()) {
        // A copy of the pointer, so the connection outlives read_packet() even if handling the
        // packet removes its route.
        auto connection = found->second;
        connection->read_packet(data, size, from);
        return;
    }
    if (is_long_header(data[0])) {
        accept_connection(data, size, from);
    } else {
        send_stateless_reset(data, size, from);
    }
}

// The budget is asked last in the condition, so datagrams that fail the other tests cost no token.
void QuicEndpoint::send_version_negotiation(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    ngtcp2_version_cid ids{};
    // Only for what could be a client's first flight, which is padded to 1200 bytes, so
    // the answer is always the smaller; never for a Version Negotiation packet itself.
    if (stopped_ || size < NGTCP2_MAX_UDP_PAYLOAD_SIZE || !is_long_header(data[0]) ||
        ngtcp2_pkt_decode_version_cid(&ids, data, size, connection_id_length) != NGTCP2_ERR_VERSION_NEGOTIATION ||
        ids.version == 0 || !stateless_replies_.take(std::chrono::steady_clock::now())) {
        return;
    }
    std::uint8_t unused = 0;
    if (!random_bytes(&unused, 1)) return;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The client's IDs go back swapped: its source ID becomes the destination, by which it
    // recognises the answer.
    auto written =
        ngtcp2_pkt_write_version_negotiation(send_buffer_.data(), send_buffer_.size(), unused, ids.scid, ids.scidlen,
                                             ids.dcid, ids.dcidlen, versions, std::size(versions));
    if (written > 0) send_stateless(static_cast<std::size_t>(written), from);
}

// Answers a short-header packet for a connection this endpoint does not know, so that the peer
// gives up at once instead of waiting for a timeout. The size test comes first: it makes the copy
// of the ID below stay within the datagram and keeps the subtraction for random_size from
// wrapping.
void QuicEndpoint::send_stateless_reset(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    if (stopped_ || size < min_short_packet || !stateless_replies_.take(std::chrono::steady_clock::now())) return;
    ngtcp2_cid dcid{};
    dcid.datalen = connection_id_length;
    std::memcpy(dcid.data, data + 1, connection_id_length);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    // Computed from the ID and static_secret_ alone, so it can be made without any record of the
    // connection.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, static_secret_.data(), static_secret_.size(), &dcid) != 0) {
        return;
    }
    const std::size_t reset_size = std::min(size - 1, max_stateless_reset);
    // The first byte is made of the first random one.
    std::uint8_t unpredictable[max_stateless_reset];
    // The token takes the last 16 bytes. The shortest accepted packet, 39 bytes, gives a reset of
    // 38 with 22 random ones; a 1000-byte packet gives 64 with 48.
    const std::size_t random_size = reset_size - NGTCP2_STATELESS_RESET_TOKENLEN;
    if (!random_bytes(unpredictable, random_size)) return;
    auto written =
        ngtcp2_pkt_write_stateless_reset(send_buffer_.data(), reset_size, token, unpredictable, random_size);
    if (written > 0) send_stateless(static_cast<std::size_t>(written), from);
}

// Sends what the caller left in send_buffer_. If the socket would block, the reply is dropped
// silently rather than queued, since no state exists to send it from later.
void QuicEndpoint::send_stateless(std::size_t size, const udp::endpoint& to) {
    auto ec = socket_.send(send_buffer_.data(), size, size, to);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        log()->debug("sending a stateless QUIC packet failed: {}", ec.message());
    }
}

void QuicEndpoint::accept_connection(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    if (stopped_ || connections_.size() >= options_.max_connections || !visitor_factory_) return;
    auto key = address_key(from);
    if (auto found = strangers_by_address_.find(key);
        found != strangers_by_address_.end() && found->second >= options_.max_strangers_per_address) {
        return;
    }
    if (!make_room_for_stranger(key)) return;
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data, size) != 0) return;

    std::optional<ngtcp2_cid> original_dcid;
    // Taken once, so the choice of a Retry and the handshake timeout below rest on the same count.
    const bool pressed = handshakes_under_way_ >= options_.retry_threshold;
    // A Retry token is checked even when the pressure has since eased: the client now uses the ID
    // from our Retry, and init() needs the original one, which the handshake has to confirm to the
    // client. A token of another kind counts as none.
    if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        // Forged, from another address or stale: nothing proves this address.
        const auto address = addr_of(from);
        ngtcp2_cid original{};
        if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len, retry_secret_.data(),
                                             retry_secret_.size(), header.version, address.addr, address.addrlen,
                                             &header.dcid, to_ns(retry_token_lifetime), now_ns()) != 0) {
            return;
        }
        original_dcid = original;
    } else if (pressed) {
        if (auto written = write_retry(send_buffer_, header, from, retry_secret_); written > 0) {
            ++retries_sent_;
            send_stateless(written, from);
        }
        return;
    }

    auto credentials = tls_->current_credentials();
    if (!credentials) return;
    auto connection = std::make_shared<QuicConnection>(shared_from_this(), from);
    ngtcp2_cid scid{};
    scid.datalen = connection_id_length;
    if (!random_bytes(scid.data, scid.datalen)) return;
    // Under pressure, a client reaching this line has come back with a valid Retry token, yet it
    // still gets the pressed timeout.
    const auto handshake_timeout = pressed ? options_.pressed_handshake_timeout : options_.handshake_timeout;
    if (!connection->init(header, scid, std::move(credentials), original_dcid ? &*original_dcid : nullptr,
                          handshake_timeout)) {
        return;
    }
    auto visitor = visitor_factory_(connection);
    if (!visitor) return;
    connection->set_visitor(std::move(visitor));

    // Up to here a return leaves no trace in the counters. From here the connection is listed and
    // counted, which forget() undoes. Appending keeps the list in order of age, on which the
    // search for the oldest stranger relies.
    connections_.push_back(connection);
    ++connection_count_;
    connection->address_key_ = std::move(key);
    ++strangers_;
    ++strangers_by_address_[connection->address_key_];
    ++handshakes_under_way_;
    // The client's second Initial still carries the connection ID it made up.
    if (!add_route(connection, key_of(scid.data, scid.datalen)) ||
        !add_route(connection, key_of(header.dcid.data, header.dcid.datalen))) {
        connection->drop();
        return;
    }
    // The founding Initial is processed last, so the visitor, the counts and the routes are in
    // place before any callback it causes.
    connection->read_packet(data, size, from);
}

// Records the ID in routes_ and in the connection's own list, from which forget() later clears the
// routes. An ID already taken keeps its present owner and the call fails.
Result<void> QuicEndpoint::add_route(const std::shared_ptr<QuicConnection>& connection, std::string key) {
    auto [where, inserted] = routes_.try_emplace(key, connection);
    if (!inserted) return fail("connection ID already in use");
    connection->route_keys().push_back(std::move(key));
    return {};
}

// Leaves the connection's own list of keys alone; forget() copes with keys that no longer have a
// route.
void QuicEndpoint::remove_route(const std::string& key) { routes_.erase(key); }

// Repeated calls change no counter, since the accounting depends on the connection still being
// listed. The argument must be a pointer held outside routes_ and connections_, because both are
// erased from here.
void QuicEndpoint::forget(const std::shared_ptr<QuicConnection>& connection) {
    for (const auto& key : connection->route_keys()) {
        auto found = routes_.find(key);
        // The owner is compared because the ID may have been freed and routed to another
        // connection meanwhile.
        if (found != routes_.end() && found->second == connection) routes_.erase(found);
    }
    connection->route_keys().clear();
    if (std::erase(connections_, connection) > 0) {
        --connection_count_;
        settle_handshake(*connection);
        // Read before leave_strangers() clears it.
        const bool stranger = connection->stranger_;
        leave_strangers(*connection);
        // With a burst of 3 and five strangers leaving in turn, the third reaches the threshold
        // while two remain, so nothing happens; the fifth brings the count to 5 with none left,
        // and the callback runs. Strangers that lost that standing earlier, by eviction for
        // instance, are not counted.
        if (stranger && ++strangers_gone_ >= options_.stranger_burst && strangers_ == 0) {
            strangers_gone_ = 0;
            if (options_.on_strangers_gone) options_.on_strangers_gone();
        }
    }
}

// The flag is cleared as it is read, so a connection is subtracted once, however often this is
// called.
void QuicEndpoint::settle_handshake(QuicConnection& connection) {
    if (std::exchange(connection.handshake_under_way_, false)) --handshakes_under_way_;
}

bool QuicEndpoint::make_room_for_stranger(const std::string& key) {
    if (strangers_ < options_.max_strangers) return true;
    // Full. A few addresses holding every place would lock everybody else out for as
    // long as they keep their handshakes alive, so an address that holds none takes the
    // oldest place of the address that holds the most. When every place is held by an
    // address of its own, nobody is favoured and the newcomer waits.
    if (strangers_by_address_.contains(key)) return false;
    const auto busiest = std::ranges::max_element(strangers_by_address_, {}, [](const auto& entry) { return entry.second; });
    // With four places, three held by A and one by B, a newcomer C takes A's oldest. Were each
    // held by a different address, the highest count would be 1 and C would be turned away.
    if (busiest == strangers_by_address_.end() || busiest->second < 2) return false;
    const auto oldest = std::ranges::find_if(connections_, [&](const std::shared_ptr<QuicConnection>& connection) {
        return connection->stranger_ && connection->address_key_ == busiest->first;
    });
    if (oldest == connections_.end()) return false;
    // Keeps the connection alive through refuse(), even if that removes it from connections_.
    auto evicted = *oldest;
    // Gives the place up before the close starts, so the newcomer need not wait for the closing
    // period to end.
    leave_strangers(*evicted);
    evicted->refuse();
    return strangers_ < options_.max_strangers;
}

void QuicEndpoint::leave_strangers(QuicConnection& connection) {
    if (!std::exchange(connection.stranger_, false)) return;
    --strangers_;
    auto found = strangers_by_address_.find(connection.address_key_);
    // Entries at zero are erased, so a key in the map means an address that holds a place, as
    // make_room_for_stranger() assumes.
    if (found != strangers_by_address_.end() && --found->second == 0) strangers_by_address_.erase(found);
}

// One socket wait serves all blocked connections: the first starts it, later ones just join the
// list. The list holds weak pointers, so waiting does not keep a connection alive.
void QuicEndpoint::wait_writable(const std::shared_ptr<QuicConnection>& connection) {
    blocked_.push_back(connection);
    if (waiting_writable_ || stopped_) return;
    waiting_writable_ = true;
    socket_.get().async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        self->waiting_writable_ = false;
        if (ec || self->stopped_) return;
        // The list is taken out and the flag cleared before anyone is called, so a connection that
        // blocks again in on_writable() joins a fresh list and starts a new wait.
        auto blocked = std::exchange(self->blocked_, {});
        for (const auto& weak : blocked) {
            if (auto connection = weak.lock()) connection->on_writable();
        }
    });
}

}  // namespace tarnwick::quic
