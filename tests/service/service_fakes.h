#pragma once

// Stand-ins for every part the orchestrator drives. Each records the calls it gets, with
// their arguments, as text in one shared log, so that a test can check the order of
// calls across parts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "controlserver/control_api.h"
#include "core/atomic_value.h"
#include "core/stop_source.h"
#include "ipc/ipc_task_interface.h"
#include "streaming/remote_desktop_server.h"

namespace tarnwick::testing {

// Bounds every wait of these tests, so that a lost event fails a test instead of hanging it.
inline constexpr std::chrono::seconds time_bound{10};

std::string describe(const EncoderSettings& settings);
std::string describe(const std::vector<Session>& sessions);
std::string describe(const ClientEvent& event);
std::string describe(const DesktopEvent& event);
std::string describe(const PipeControlMessage& message);
std::string describe(const ConnectionRequestProtocol& protocol);
// "400", or the token / answer text that names the server and the client id it was for.
std::string describe(const StartConnectionReply& reply);

class CallLog {
public:
    void add(std::string call);
    std::vector<std::string> snapshot() const;
    std::size_t size() const;
    // Waits at most `bound` for `call` to appear at or after index `from`; its index.
    std::optional<std::size_t> wait_for(const std::string& call, std::size_t from = 0,
                                        std::chrono::milliseconds bound = time_bound) const;
    // Waits at most time_bound until there are at least `count` calls.
    bool wait_for_size(std::size_t count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

enum class Protocol { WebRTC, WebTransport };

// What a server does with the requests it serves.
enum class Behaviour {
    Answers,
    // Holds every add_peer and every encoder settings change until release().
    Holds,
    // add_peer fails with "<name> refused".
    Refuses,
};

class FakeServer final : public RemoteDesktopServer {
public:
    // `accepts`: the protocol whose requests it serves, none for a server that serves none.
    FakeServer(std::string name, std::optional<Protocol> accepts, Behaviour behaviour, std::shared_ptr<CallLog> calls,
               boost::asio::any_io_executor executor);

    boost::asio::awaitable<void> start(std::shared_ptr<ServerEventChannel> events) override;
    boost::asio::awaitable<void> stop() override;
    bool serves(const ConnectionRequest& request) const override;
    boost::asio::awaitable<Result<ConnectionReply>> add_peer(std::uint64_t client_id,
                                                           const ConnectionRequest& request) override;
    boost::asio::awaitable<void> disconnect_peer(std::uint64_t client_id) override;
    boost::asio::awaitable<void> send_desktop_event(std::optional<std::uint64_t> client_id,
                                                    std::shared_ptr<const DesktopEvent> event) override;
    boost::asio::awaitable<void> handle_encoder_settings_changed(const EncoderSettings& settings) override;

    void release() { released_ = true; }
    // The queue start() was given, once it was (waits at most time_bound).
    std::shared_ptr<ServerEventChannel> events() const;
    bool start_finished() const { return start_finished_; }
    std::vector<std::shared_ptr<const DesktopEvent>> desktop_events() const;

private:
    const std::string name_;
    const std::optional<Protocol> accepts_;
    boost::asio::awaitable<void> hold_if_asked(const std::string& call);

    const Behaviour behaviour_;
    std::shared_ptr<CallLog> calls_;
    boost::asio::any_io_executor executor_;
    StopSource stopped_;
    std::atomic<bool> released_{false};
    std::atomic<bool> start_finished_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable started_;
    std::shared_ptr<ServerEventChannel> events_;
    std::vector<std::shared_ptr<const DesktopEvent>> desktop_events_;
};

class FakeIPCTask final : public IPCTaskInterface {
public:
    FakeIPCTask(EncoderSettings initial, std::shared_ptr<CallLog> calls);

    boost::asio::awaitable<std::shared_ptr<CaptureEventChannel>> start() override;
    void set_session_list(std::vector<Session> sessions) override;
    void send_client_event(std::uint64_t client_id, ClientEvent event) override;
    void send_ipc_message(PipeControlMessage message) override;
    std::shared_ptr<const EncoderSettings> encoder_settings() const override { return settings_.load(); }
    void set_encoder_settings(EncoderSettings settings) override;
    void stop() override;

    // The capture-event queue start() created (waits at most time_bound).
    std::shared_ptr<CaptureEventChannel> capture_events() const;

private:
    std::shared_ptr<CallLog> calls_;
    AtomicValue<EncoderSettings> settings_;
    mutable std::mutex mutex_;
    mutable std::condition_variable started_;
    std::shared_ptr<CaptureEventChannel> capture_events_;
};

class FakeControlApi final : public ControlApi {
public:
    FakeControlApi(std::shared_ptr<CallLog> calls, boost::asio::any_io_executor executor);

    // Hands the queue to the test, then serves until stop().
    boost::asio::awaitable<Result<void>> start(std::shared_ptr<BoundedChannel<ControlServerEvent>> events) override;
    void stop() override;
    void set_sessions(std::vector<Session> sessions) override;

    // The queue start() was given (waits at most time_bound).
    std::shared_ptr<BoundedChannel<ControlServerEvent>> events() const;
    bool start_finished() const { return start_finished_; }

private:
    std::shared_ptr<CallLog> calls_;
    StopSource stopped_;
    std::atomic<bool> start_finished_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable started_;
    std::shared_ptr<BoundedChannel<ControlServerEvent>> events_;
};

}  // namespace tarnwick::testing
