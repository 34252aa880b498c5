#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/shared_config.h"
#include "controlserver/control_api.h"
#include "controlserver/control_server_event.h"
#include "core/channel.h"
#include "core/error.h"
#include "protocol/session.h"

namespace tarnwick {

// Where and how the control API serves. The defaults are the production values, apart
// from the port, which the service owns; tests override the endpoint, files and facilities.
struct ControlServerOptions {
    std::string address = "0.0.0.0";
    std::uint16_t port = 0;  // the service passes its fixed port; 0 picks a free one
    std::filesystem::path cert_file = "cert.pem";
    std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);  // whole TLS handshake
    // Empty: the compiled-in certificate authority.
    std::string trust_anchor_pem;
    std::function<std::pair<std::string, std::string>()> os_name_and_version;
    std::function<std::optional<std::string>()> console_user;
};

// The agent's HTTPS API for the management system: "/status", "/csr", "/cert" and
// "/start" over TLS 1.3 with client certificates from the compiled-in authority.
class ControlServer : public ControlApi, public std::enable_shared_from_this<ControlServer> {
public:
    using Options = ControlServerOptions;
    // Bodies are a certificate chain or a start request with an SDP offer: a few KiB.
    // Anything past this is refused with 413 before it is buffered.
    static constexpr std::size_t body_limit = 256 * 1024;
    // Request line and header fields together; more is refused with 431.
    static constexpr std::uint32_t header_limit = 8 * 1024;
    // A connection that completes no request for this long is closed.
    static constexpr std::chrono::seconds idle_time_limit{60};
    // After refusing a request, how long what the client still sends is read and dropped.
    static constexpr std::chrono::seconds linger_time_limit{2};
    static constexpr std::string_view agent_version = "1.13.0";
    // Open connections at most, whatever their state. Managers hold a handful; the cap
    // keeps a flood from taking every descriptor and the memory of its TLS states.
    static constexpr std::size_t max_connections = 256;
    // Connections from one source address still in their TLS handshake at most, so that
    // one host cannot fill the connection cap with connections that never authenticate.
    static constexpr std::size_t max_handshakes_per_source = 16;
    // A connection over the per-source cap is closed as soon as it is accepted; at the total
    // cap, the connection longest in its handshake is cut to make room, and a new one is
    // refused only when all are past their handshakes.
    struct ConnectionCaps {
        std::size_t connections;
        std::size_t handshakes_per_source;
        bool operator==(const ConnectionCaps&) const = default;
    };
    // The caps under the process's open file limit: control connections never take more
    // than half of its descriptors, so the rest of the agent and an authenticated
    // request's own files always find some.
    static ConnectionCaps connection_caps(std::uint64_t open_file_limit);
    // While accepting fails for want of descriptors or memory, the next attempt waits,
    // from the first to the longest delay, doubling, rather than failing again at once.
    static constexpr std::chrono::milliseconds accept_retry_first{50};
    static constexpr std::chrono::milliseconds accept_retry_longest{1000};
    // Once this many connections were open together, the allocator's free memory is given
    // back when the last of them has closed.
    static constexpr std::size_t release_memory_after_peak_of = 64;

    static std::shared_ptr<ControlServer> create(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<SharedConfig> config, ControlServerOptions options = {});

    // Listens and serves until stop(). Fails if the server cannot start (certificate,
    // key, trust anchor or listening socket).
    boost::asio::awaitable<Result<void>> start(std::shared_ptr<BoundedChannel<ControlServerEvent>> events) override;

    // Closes the listener and cuts every open connection at once. Safe from any thread.
    void stop() override;

    // Replaces the session list that "/status" reports.
    void set_sessions(std::vector<Session> sessions) override;

    // The bound port once listening (useful with port 0), nothing before.
    std::optional<std::uint16_t> listening_port() const;

    // The network ID in a management client's common name "<hex>.tarnwick".
    static Result<std::string_view> extract_network_id(std::string_view common_name);

    struct Running;  // the state of one run, shared by its connections

    // Use create(); public only for make_shared.
    ControlServer(boost::asio::any_io_executor executor, std::shared_ptr<SharedConfig> config, Options options);

    std::vector<Session> sessions() const;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<SharedConfig> config_;
    Options options_;
    mutable std::mutex sessions_mutex_;
    std::vector<Session> sessions_;
    std::mutex running_mutex_;
    std::shared_ptr<Running> running_;
    bool stop_requested_ = false;
    std::atomic<std::uint16_t> port_{0};
};

}  // namespace tarnwick
