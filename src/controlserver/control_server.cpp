#include "controlserver/control_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "controlserver/ca_certificate.h"
#include "controlserver/control_server_cert_resolver.h"
#include "controlserver/control_handlers.h"
#include "controlserver/network_id.h"
#include "controlserver/tls_cn_acceptor.h"
#include "controlserver/tls_server_context.h"
#include "core/log_throttle.h"
#include "core/logging.h"
#include "core/spawn.h"
#include "platform/accept_error.h"
#include "platform/console_user.h"
#include "platform/os_info.h"
#include "platform/resources.h"

namespace tarnwick {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using control_api::Request;
using control_api::Response;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

auto log() { return logging::logger("tarnwick::controlserver"); }

}  // namespace

// One connection that stop() must be able to cut: it is cancelled on its own strand.
// Cuts one connection's task; used only on the connection's strand. Asio throws out of a
// spawned task that is cancelled before its body ran, past every completion handler, so
// a cut that comes first only marks the task, which then ends as soon as it starts.
struct ConnectionCut {
    asio::cancellation_signal signal;
    bool started = false;
    bool requested = false;

    void cut() {
        requested = true;
        if (started) signal.emit(asio::cancellation_type::terminal);
    }
};

struct LiveConnection {
    Strand strand;
    std::shared_ptr<ConnectionCut> cut;
    bool handshaking = true;
    bool evicted = false;  // being cut to make room; no longer counted against the cap
};

struct ControlServer::Running : std::enable_shared_from_this<ControlServer::Running> {
    control_api::Context api;
    std::unique_ptr<TlsCNAcceptor> acceptor;
    ConnectionCaps caps{};
    Strand listener_strand;
    std::unique_ptr<tcp::acceptor> listener;
    asio::steady_timer accept_retry;  // on listener_strand

    std::mutex mutex;
    bool stopped = false;
    std::uint64_t next_connection = 0;
    std::map<std::uint64_t, LiveConnection> live;
    std::map<asio::ip::address, std::size_t> handshakes;  // by source, only sources with some
    std::size_t evicted = 0;
    std::size_t peak = 0;  // most connections open together since memory was last given back

    explicit Running(Strand strand) : listener_strand(std::move(strand)), accept_retry(listener_strand) {}

    // Cuts everything; the caller holds `mutex`.
    void stop_locked() {
        stopped = true;
        for (auto& [id, connection] : live) {
            asio::post(connection.strand,
                       [cut = connection.cut] { cut->cut(); });
        }
        asio::post(listener_strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            if (self->listener) self->listener->close(ignored);
            self->accept_retry.cancel();
        });
    }

    // Registers an accepted connection unless that would exceed a cap. When every place is
    // taken, the connection longest in its handshake is cut to make room: a manager's
    // handshake takes milliseconds, while connections from many hosts that never finish
    // theirs would otherwise keep every manager out until the handshake limit.
    bool admit(std::uint64_t& id, const asio::ip::address& source, LiveConnection connection) {
        std::lock_guard lock(mutex);
        if (stopped) return false;
        const auto handshaking = handshakes.find(source);
        if (handshaking != handshakes.end() && handshaking->second >= caps.handshakes_per_source) return false;
        if (live.size() - evicted >= caps.connections) {
            const auto oldest = std::ranges::find_if(
                live, [](const auto& entry) { return entry.second.handshaking && !entry.second.evicted; });
            if (oldest == live.end()) return false;
            oldest->second.evicted = true;
            ++evicted;
            asio::post(oldest->second.strand, [self = shared_from_this(), id = oldest->first] { self->cut_handshake(id); });
        }
        ++handshakes[source];
        id = next_connection++;
        live.emplace(id, std::move(connection));
        peak = std::max(peak, live.size());
        return true;
    }

    // On the connection's strand, where its handshake ends: a handshake that completed
    // meanwhile is kept. The cut cancels the handshake, which then ends as a failed one
    // through the connection's own cleanup, as when stop() cuts it.
    void cut_handshake(std::uint64_t id) {
        std::shared_ptr<ConnectionCut> cut;
        {
            std::lock_guard lock(mutex);
            const auto found = live.find(id);
            if (found == live.end() || !found->second.handshaking) return;
            cut = found->second.cut;
        }
        cut->cut();
    }

    void handshake_ended(std::uint64_t id, const asio::ip::address& source) {
        std::lock_guard lock(mutex);
        const auto handshaking = handshakes.find(source);
        if (handshaking != handshakes.end() && --handshaking->second == 0) handshakes.erase(handshaking);
        const auto found = live.find(id);
        if (found == live.end()) return;
        found->second.handshaking = false;
        // Authenticated before it was cut: it stays, and counts again.
        if (std::exchange(found->second.evicted, false)) --evicted;
    }

    void connection_ended(std::uint64_t id) {
        bool burst_over = false;
        {
            std::lock_guard lock(mutex);
            const auto found = live.find(id);
            if (found != live.end() && found->second.evicted) --evicted;
            live.erase(id);
            if (live.empty() && peak >= release_memory_after_peak_of) {
                peak = 0;
                burst_over = true;
            }
        }
        // Many TLS states and buffers were freed; the allocator would keep them.
        if (burst_over) platform::release_free_memory();
    }
};

namespace {

// A request the server answers without reading further, then ends the connection.
struct Refusal {
    http::status status;
    std::string text;
};

// The refusal of a request that could not be read, or none when nobody is left to answer
// (the peer closed, the stream broke, stop() cut it).
std::optional<Refusal> refusal_for(const boost::system::error_code& error) {
    if (error == http::error::body_limit) {
        return Refusal{http::status::payload_too_large,
                       "Request body exceeds " + std::to_string(ControlServer::body_limit) + " bytes"};
    }
    if (error == http::error::header_limit) {
        return Refusal{http::status::request_header_fields_too_large,
                       "Request header exceeds " + std::to_string(ControlServer::header_limit) + " bytes"};
    }
    static constexpr http::error malformed[] = {
        http::error::bad_line_ending,    http::error::bad_method,          http::error::bad_target,
        http::error::bad_version,        http::error::bad_field,           http::error::bad_value,
        http::error::bad_content_length, http::error::multiple_content_length, http::error::bad_transfer_encoding,
        http::error::bad_chunk,          http::error::bad_chunk_extension, http::error::bad_obs_fold,
    };
    if (std::ranges::any_of(malformed, [&](http::error e) { return error == e; })) {
        return Refusal{http::status::bad_request, "Malformed request: " + error.message()};
    }
    return std::nullopt;
}

// Framing the parser reads but that leaves the end of the body open to interpretation,
// the stuff of request smuggling: a request's transfer coding must be chunked alone,
// applied once and last, in HTTP/1.1, without Content-Length (RFC 9112, 6.1 and 6.3).
std::optional<Refusal> framing_refusal(const Request& request) {
    const auto [first, last] = request.equal_range(http::field::transfer_encoding);
    if (first == last) return std::nullopt;
    const Refusal ambiguous{http::status::bad_request, "Transfer-Encoding must end in chunked, applied once, "
                                                       "in HTTP/1.1 and without Content-Length"};
    if (request.version() < 11 || request.count(http::field::content_length) != 0) return ambiguous;
    std::vector<std::string> codings;
    for (auto field = first; field != last; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            std::string coding(list.substr(0, comma));
            list.remove_prefix(std::min(comma + 1, list.size()));
            std::erase_if(coding, [](unsigned char c) { return c == ' ' || c == '\t'; });
            std::ranges::transform(coding, coding.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!coding.empty()) codings.push_back(std::move(coding));
        }
    }
    if (codings.empty() || codings.back() != "chunked" || std::ranges::count(codings, "chunked") != 1) {
        return ambiguous;
    }
    if (codings.size() != 1) return Refusal{http::status::not_implemented, "Only the chunked transfer coding is supported"};
    return std::nullopt;
}

// Ends a connection after a refusal. The client may still be sending what was not read,
// and a close with unread data resets the connection, which can discard the answer before
// the client reads it: so the sending side closes first, and what still arrives is
// dropped until the client closes too or the linger limit passes.
asio::awaitable<void> linger_close(ControlTlsStream& stream) {
    tcp::socket& socket = stream.next_layer();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(ControlServer::linger_time_limit);
    std::array<char, 4096> discarded;
    for (;;) {
        auto drained = co_await (socket.async_read_some(asio::buffer(discarded), asio::as_tuple(asio::use_awaitable)) ||
                                 limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (drained.index() != 0) co_return;
        if (auto [error, bytes] = std::get<0>(drained); error) co_return;
    }
}

asio::awaitable<void> refuse(ControlTlsStream& stream, Refusal refusal) {
    Request request;
    request.version(11);
    auto response = control_api::text_response(refusal.status, request, std::move(refusal.text));
    response.keep_alive(false);
    response.prepare_payload();
    auto [error, bytes] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (!error) co_await linger_close(stream);
}

// Serves one TCP connection: the TLS handshake with the client's identity, then
// HTTP/1.1 requests until the client closes, stays idle too long, or stop() cuts it.
// `server` is held so that the session list "/status" reads outlives the connection.
asio::awaitable<void> serve_connection(tcp::socket socket, asio::ip::address source,
                                       [[maybe_unused]] std::shared_ptr<ControlServer> server,
                                       std::shared_ptr<ControlServer::Running> running, std::uint64_t id,
                                       std::shared_ptr<ConnectionCut> cut) {
    // Cancellation by stop() must end this task quietly, not as an exception. Then an
    // aborted wait merely completes with an error, which a handler may turn into a
    // response, so the task itself checks for a stop before it answers or reads again.
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    const auto stopped = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
    struct Unregister {
        std::shared_ptr<ControlServer::Running> running;
        std::uint64_t id;
        ~Unregister() { running->connection_ended(id); }
    } unregister{running, id};
    struct HandshakeSlot {
        std::shared_ptr<ControlServer::Running> running;
        std::uint64_t id;
        asio::ip::address source;
        bool held = true;
        void release() {
            if (std::exchange(held, false)) running->handshake_ended(id, source);
        }
        ~HandshakeSlot() { release(); }
    } handshake_slot{running, id, source};
    // From here on a cut cancels the task; one that came earlier ends it now.
    cut->started = true;
    if (cut->requested) co_return;

    auto connection = co_await running->acceptor->accept(std::move(socket));
    handshake_slot.release();
    if (!connection) co_return;
    auto& stream = connection->stream;
    asio::steady_timer idle(co_await asio::this_coro::executor);
    beast::flat_buffer buffer;
    for (;;) {
        if (stopped()) co_return;
        http::request_parser<http::string_body> parser;
        parser.header_limit(ControlServer::header_limit);
        parser.body_limit(ControlServer::body_limit);
        idle.expires_after(ControlServer::idle_time_limit);
        // The header first, so that its framing is judged before any body byte is read.
        // The parser's header limit holds per read only (the fields it has taken do not
        // count again), so the header's total is counted here.
        boost::system::error_code header_error;
        std::size_t header_bytes = 0;
        while (!header_error && !parser.is_header_done()) {
            auto some = co_await (http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable)) ||
                                  idle.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (some.index() != 0) co_return;
            auto [error, bytes] = std::get<0>(some);
            header_bytes += bytes;
            header_error = error;
            if (!header_error && header_bytes > ControlServer::header_limit) header_error = http::error::header_limit;
        }
        std::optional<Refusal> refusal;
        if (header_error) {
            refusal = refusal_for(header_error);
            if (!refusal) co_return;
        } else {
            refusal = framing_refusal(parser.get());
        }
        if (!refusal) {
            auto read = co_await (http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable)) ||
                                  idle.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (read.index() != 0) co_return;
            if (auto [read_error, read_bytes] = std::get<0>(read); read_error) {
                refusal = refusal_for(read_error);
                if (!refusal) co_return;
            }
        }
        if (refusal) {
            if (stopped()) co_return;
            co_await refuse(stream, std::move(*refusal));
            co_return;
        }
        Request request = parser.release();
        const bool keep_alive = request.keep_alive();
        Response response = co_await control_api::handle(std::move(request), connection->cn_data, running->api);
        if (stopped()) co_return;
        response.keep_alive(keep_alive);
        response.prepare_payload();
        idle.expires_after(ControlServer::idle_time_limit);
        auto written = co_await (http::async_write(stream, response, asio::as_tuple(asio::use_awaitable)) ||
                                 idle.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (written.index() != 0) co_return;
        if (auto [write_error, write_bytes] = std::get<0>(written); write_error) co_return;
        if (!keep_alive) co_return;
    }
}

// Closes a refused connection with a reset: nothing was read from it, and the server
// keeps no closing state for a flood of them.
template <typename Socket>
void refuse_connection(Socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// How often refusals over the caps are summed up in the log at most.
constexpr std::chrono::seconds refusal_report_interval{10};

asio::awaitable<void> accept_loop(std::shared_ptr<ControlServer> server, std::shared_ptr<ControlServer::Running> running,
                                  asio::any_io_executor executor) {
    std::chrono::milliseconds retry_delay = ControlServer::accept_retry_first;
    std::uint64_t failed_attempts = 0;
    std::uint64_t refused = 0;
    LogThrottle refusal_log(refusal_report_interval);
    for (;;) {
        Strand strand = asio::make_strand(executor);
        auto [ec, socket] = co_await running->listener->async_accept(strand, asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(running->mutex);
            if (running->stopped || !running->listener->is_open()) co_return;
        }
        if (ec && platform::concerns_one_connection(ec)) continue;
        if (ec) {
            // Out of descriptors or memory: the pending connection stays queued, so trying
            // again at once would fail again at once, on a full core.
            if (failed_attempts++ == 0) {
                log()->warn("Accepting control connections failed: {}; trying again with back-off", ec.message());
            }
            running->accept_retry.expires_after(retry_delay);
            co_await running->accept_retry.async_wait(asio::as_tuple(asio::use_awaitable));
            retry_delay = std::min(retry_delay * 2, ControlServer::accept_retry_longest);
            continue;
        }
        if (failed_attempts != 0) {
            log()->info("Accepting control connections again after {} failed attempts", failed_attempts);
            failed_attempts = 0;
            retry_delay = ControlServer::accept_retry_first;
        }

        boost::system::error_code endpoint_error;
        const asio::ip::address source = socket.remote_endpoint(endpoint_error).address();
        auto cut = std::make_shared<ConnectionCut>();
        std::uint64_t id = 0;
        if (endpoint_error || !running->admit(id, source, LiveConnection{strand, cut})) {
            refuse_connection(socket);
            if (endpoint_error) continue;
            ++refused;
            if (refusal_log.admit("over the caps", std::chrono::steady_clock::now())) {
                log()->warn("Refused {} control connections over the caps ({} open, {} per source in handshake)",
                            refused, running->caps.connections, running->caps.handshakes_per_source);
                refused = 0;
            }
            continue;
        }
        asio::co_spawn(strand, serve_connection(std::move(socket), source, server, running, id, cut),
                       asio::bind_cancellation_slot(cut->signal.slot(), rethrow_fault));
    }
}

}  // namespace

ControlServer::ControlServer(asio::any_io_executor executor, std::shared_ptr<SharedConfig> config, Options options)
    : executor_(std::move(executor)), config_(std::move(config)), options_(std::move(options)) {
    if (!options_.os_name_and_version) {
        options_.os_name_and_version = [] {
            auto info = platform::os_info();
            return std::pair{std::move(info.name), std::move(info.version)};
        };
    }
    if (!options_.console_user) options_.console_user = platform::console_user_name;
}

std::shared_ptr<ControlServer> ControlServer::create(asio::any_io_executor executor,
                                                     std::shared_ptr<SharedConfig> config, Options options) {
    return std::make_shared<ControlServer>(std::move(executor), std::move(config), std::move(options));
}

ControlServer::ConnectionCaps ControlServer::connection_caps(std::uint64_t open_file_limit) {
    const std::size_t connections =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(open_file_limit / 2, 1, max_connections));
    return {connections, std::clamp<std::size_t>(connections / 4, 1, max_handshakes_per_source)};
}

Result<std::string_view> ControlServer::extract_network_id(std::string_view common_name) {
    return tarnwick::extract_network_id(common_name);
}

asio::awaitable<Result<void>> ControlServer::start(std::shared_ptr<BoundedChannel<ControlServerEvent>> events) {
    auto running = std::make_shared<Running>(asio::make_strand(executor_));
    running->api.config = config_;
    running->api.events = std::move(events);
    running->api.os_name_and_version = options_.os_name_and_version;
    running->api.console_user = options_.console_user;
    running->api.sessions = [weak = weak_from_this()] {
        const auto server = weak.lock();
        return server ? server->sessions() : std::vector<Session>{};
    };

    auto resolver = config_->read(
        [&](const Config& config) { return ControlServerCertResolver::create(config, options_.cert_file); });
    if (!resolver) co_return std::unexpected(resolver.error());
    running->api.resolver = std::move(*resolver);

    auto public_key = ControlServerCertResolver::public_key_pem(running->api.resolver->private_key());
    if (!public_key) co_return std::unexpected(public_key.error());
    running->api.public_key_pem = std::move(*public_key);

    // Decided once per run: a network ID adopted through "/cert" applies from the next start.
    if (auto network_id = config_->read([](const Config& config) { return config.network_id(); })) {
        running->api.expected_common_name = *network_id + ".tarnwick";
    }

    CertificateSelector source = [resolver = running->api.resolver](SSL* ssl) {
        return use_certified_key(ssl, *resolver->current());
    };
    auto context = options_.trust_anchor_pem.empty()
                       ? make_control_tls_context(std::move(source))
                       : make_control_tls_context(options_.trust_anchor_pem, std::move(source));
    if (!context) co_return std::unexpected(context.error());
    running->acceptor = std::make_unique<TlsCNAcceptor>(std::move(*context), options_.handshake_limit);
    const std::uint64_t open_file_limit = platform::open_file_limit();
    running->caps = connection_caps(open_file_limit);
    if (running->caps.connections < max_connections) {
        log()->warn("The open file limit of {} leaves room for {} control connections", open_file_limit,
                    running->caps.connections);
    }

    log()->info("Listening on control server");
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options_.address, ec);
    if (ec) co_return fail("Invalid control server address " + options_.address + ": " + ec.message());
    auto listener = std::make_unique<tcp::acceptor>(running->listener_strand);
    const tcp::endpoint endpoint(address, options_.port);
    listener->open(endpoint.protocol(), ec);
    if (!ec) listener->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        co_return fail("Failed to listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
                       ec.message());
    }
    port_ = listener->local_endpoint().port();
    running->listener = std::move(listener);

    {
        std::lock_guard lock(running_mutex_);
        running_ = running;
        if (stop_requested_) {
            std::lock_guard run_lock(running->mutex);
            running->stop_locked();
        }
    }
    co_await asio::co_spawn(running->listener_strand,
                            accept_loop(shared_from_this(), running, executor_),
                            asio::use_awaitable);
    port_ = 0;
    log()->info("Control server stopped");
    co_return Result<void>{};
}

void ControlServer::stop() {
    std::lock_guard lock(running_mutex_);
    stop_requested_ = true;
    if (!running_) return;
    std::lock_guard run_lock(running_->mutex);
    running_->stop_locked();
}

void ControlServer::set_sessions(std::vector<Session> sessions) {
    std::lock_guard lock(sessions_mutex_);
    sessions_ = std::move(sessions);
}

std::vector<Session> ControlServer::sessions() const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_;
}

std::optional<std::uint16_t> ControlServer::listening_port() const {
    const auto port = port_.load();
    if (port == 0) return std::nullopt;
    return port;
}

}  // namespace tarnwick
