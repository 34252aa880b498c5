#pragma once

// The built agent in service mode as a whole product: a copy run from a scratch
// directory, a management client for its control API (a client certificate of the
// build's development CA, through curl) and WebTransport clients of its sessions.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "protocol/client_event.h"
#include "protocol/desktop_event.h"
#include "protocol/session.h"
#include "quic_test_client.h"
#include "scratch_dir.h"

namespace tarnwick::test {

// What POST /start hands a WebTransport client.
struct SessionOffer {
    std::uint16_t port = 0;
    std::string token;
};

// Binds the fixed control port: one at a time. Set-up failures throw std::runtime_error.
class ServedAgent {
public:
    // Starts the agent with `environment` added ("NAME=value") and waits for its control
    // API to answer.
    explicit ServedAgent(const std::vector<std::string>& environment);
    ~ServedAgent();
    ServedAgent(const ServedAgent&) = delete;
    ServedAgent& operator=(const ServedAgent&) = delete;

    // A WebTransport session for `username` holding `permissions` ("control", ...).
    SessionOffer start_session(const std::string& username, const std::vector<std::string>& permissions);
    // The sessions GET /status lists, in its order.
    std::vector<Session> sessions();

    std::filesystem::path directory() const { return dir_.path(); }
    // The agent's own log.
    std::filesystem::path log() const { return dir_.path() / "agent" / "tarnwick.log"; }
    pid_t pid() const { return process_->pid(); }
    // Sends SIGTERM: the wait status once the agent has ended within `bound`.
    std::optional<int> stop(std::chrono::milliseconds bound);

private:
    // The response's body and status code (0 when curl failed).
    std::pair<std::string, int> call(const std::string& method, const std::string& route, const std::string& body);

    ScratchDir dir_;
    std::optional<ChildProcess> process_;
};

// A browser's side of one session: client events out, desktop events in, decoded.
class DesktopClient {
public:
    explicit DesktopClient(const SessionOffer& offer);

    // Queued; goes out with the next run.
    void send(const ClientEvent& event);
    // Drives the connection until `condition` holds; false when it did not in time.
    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);
    // Drives the connection for `duration`, whatever happens.
    void run_for(std::chrono::milliseconds duration);

    const std::vector<DesktopEvent>& events() const { return events_; }
    // Whether a video frame has come: the capture process serves this session.
    bool streaming() const;

    webtransport::quictest::WebTransportTestClient& transport() { return *client_; }

private:
    std::unique_ptr<webtransport::quictest::WebTransportTestClient> client_;
    std::vector<DesktopEvent> events_;
};

}  // namespace tarnwick::test
