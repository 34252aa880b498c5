#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "core/stop_source.h"
#include "crypto/private_key.h"
#include "protocol/connection_permission.h"
#include "streaming/remote_desktop_server.h"
#include "certs/rotating_cert_resolver.h"
#include "webtransport/file_transfer_client.h"
#include "webtransport/webtransport_transport.h"

namespace tarnwick {

// Takes over every bidirectional stream a client opens after its control stream: each
// carries one file transfer operation.
using WebTransportFileTransferHandler = FileTransferHandler<webtransport::FileTransferClient>;

// Refuses every file transfer by resetting its stream, until file transfers are served.
class RefusingFileTransferHandler final : public WebTransportFileTransferHandler {
public:
    void handle(webtransport::FileTransferClient client, PermissionSet permissions, std::uint64_t session) override;
};

// Serves browsers over WebTransport: add_peer hands out a single-use token, the browser
// presents it on a unidirectional stream, then talks on one bidirectional control stream.
class WebTransportServer final : public RemoteDesktopServer {
public:
    static constexpr std::chrono::seconds token_lifetime{60};
    static constexpr std::size_t max_token_size = 128;
    static constexpr std::size_t outgoing_queue_capacity = 128;
    // How long a client dropped for a full queue may take to receive what was queued
    // for it before its session is closed.
    static constexpr std::chrono::seconds dropped_client_grace{5};
    // How long a session may take from its acceptance to its control stream (token
    // presented and control stream opened). Without it a client that keeps its
    // connection alive and never authenticates would hold a connection for ever.
    static constexpr std::chrono::seconds setup_time_limit{10};
    // Bounds of the tokens handed out and not presented yet. Anyone allowed to call
    // "/start" can have tokens issued, each carrying a user name of any length, and
    // every token lives for token_lifetime: without a bound a burst of calls holds any
    // amount of memory. A browser presents its token within seconds, so 1,024 waiting
    // at once is far beyond real use, and 16 MiB is little next to the agent's own
    // footprint yet leaves room for long user names. A full table refuses new tokens.
    static constexpr std::size_t max_pending_tokens = 1024;
    static constexpr std::size_t max_pending_token_bytes = 16 * 1024 * 1024;
    // How often expired tokens are dropped while nobody adds or presents one.
    static constexpr std::chrono::seconds token_sweep_interval{5};
    // How long a control message may take to arrive once its length was read. Without it
    // a client that announces a large message and then trickles it holds its buffer for
    // ever.
    static constexpr std::chrono::seconds frame_time_limit{10};
    // Set-up failures that anyone reaching the port can cause are logged once per cause
    // in this interval, with the count of the rest after it, so an attack cannot flood
    // the log.
    static constexpr std::chrono::seconds stranger_failure_log_interval{10};

    // The bounds above, as one server runs with them (tests shorten them).
    struct Limits {
        std::chrono::steady_clock::duration setup = setup_time_limit;
        std::size_t tokens = max_pending_tokens;
        std::size_t token_bytes = max_pending_token_bytes;
        std::chrono::steady_clock::duration token_sweep = token_sweep_interval;
        std::chrono::steady_clock::duration frame = frame_time_limit;
    };

    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    WebTransportServer(boost::asio::any_io_executor executor, crypto::PrivateKeyDer private_key, std::uint16_t port,
                       webtransport::EndpointFactory endpoint_factory,
                       std::shared_ptr<WebTransportFileTransferHandler> file_transfers =
                           std::make_shared<RefusingFileTransferHandler>(),
                       MonotonicClock clock = std::chrono::steady_clock::now);
    WebTransportServer(boost::asio::any_io_executor executor, crypto::PrivateKeyDer private_key, std::uint16_t port,
                       webtransport::EndpointFactory endpoint_factory,
                       std::shared_ptr<WebTransportFileTransferHandler> file_transfers, MonotonicClock clock,
                       Limits limits);
    ~WebTransportServer() override;

    boost::asio::awaitable<void> start(std::shared_ptr<ServerEventChannel> events) override;
    boost::asio::awaitable<void> stop() override;
    bool serves(const ConnectionRequest& request) const override {
        return std::holds_alternative<ConnectionRequestProtocol::WebTransport>(request.protocol.value);
    }
    boost::asio::awaitable<Result<ConnectionReply>> add_peer(std::uint64_t client_id,
                                                           const ConnectionRequest& request) override;
    boost::asio::awaitable<void> disconnect_peer(std::uint64_t client_id) override;
    boost::asio::awaitable<void> send_desktop_event(std::optional<std::uint64_t> client_id,
                                                    std::shared_ptr<const DesktopEvent> event) override;
    boost::asio::awaitable<void> handle_encoder_settings_changed(const EncoderSettings& settings) override;

    const std::shared_ptr<RotatingCertResolver>& certificates() const { return certificates_; }

    // Shared with the server's detached tasks, which may outlive a call; defined in the
    // source file.
    struct State;

private:
    boost::asio::any_io_executor executor_;
    std::uint16_t port_;
    webtransport::EndpointFactory endpoint_factory_;
    std::shared_ptr<RotatingCertResolver> certificates_;
    std::shared_ptr<State> state_;
    StopSource shutdown_;
};

}  // namespace tarnwick
