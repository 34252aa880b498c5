#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/atomic_value.h"
#include "ipc/ipc_task_interface.h"
#include "platform/capture_pipe.h"

namespace tarnwick {

// Capacities of the request queue (orchestrator to pipe task) and of the capture event
// queue (pipe task to orchestrator).
inline constexpr std::size_t pipe_request_capacity = 5;
inline constexpr std::size_t capture_event_capacity = 32;

// How the pipe task waits before launching again after a failed launch or a capture
// process that ended soon after it connected: `first_retry`, doubled after each further
// failure up to `last_retry`. A process that stayed connected `stable_after` is
// replaced at once.
struct RelaunchPolicy {
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds last_retry{30000};
    std::chrono::milliseconds stable_after{10000};
};

// The service side of the capture process: keeps what a capture process starts with,
// launches one while capture is wanted, forwards messages to it and relays its events.
class IPCTask final : public IPCTaskInterface {
public:
    IPCTask(boost::asio::any_io_executor executor, std::shared_ptr<platform::CaptureProcessLauncher> launcher,
            RelaunchPolicy policy = {});
    ~IPCTask() override;

    boost::asio::awaitable<std::shared_ptr<CaptureEventChannel>> start() override;
    boost::asio::awaitable<void> set_session_list(std::vector<Session> sessions) override;
    boost::asio::awaitable<void> send_client_event(std::uint64_t client_id, ClientEvent event) override;
    boost::asio::awaitable<void> send_ipc_message(PipeControlMessage message) override;
    std::shared_ptr<const EncoderSettings> encoder_settings() const override { return state_->encoder_settings.load(); }
    boost::asio::awaitable<void> set_encoder_settings(EncoderSettings settings) override;
    boost::asio::awaitable<void> stop() override;

    // What the pipe task takes: capture wanted or not, or a message for the capture process.
    using Request = std::variant<PipeControlMessage::StartCapture, PipeControlMessage::StopCapture, ServiceEvent>;
    using RequestChannel = BoundedChannel<Request>;

    // The slots a capture process starts with, shared with the pipe task.
    struct State {
        AtomicValue<std::vector<Session>> sessions{std::vector<Session>{}};
        AtomicValue<EncoderSettings> encoder_settings{EncoderSettings{}};
    };

private:
    boost::asio::awaitable<void> hand_over(Request request);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<platform::CaptureProcessLauncher> launcher_;
    RelaunchPolicy policy_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    // The request-sender lock: a one-place queue whose place is the lock.
    BoundedChannel<std::monostate> sender_lock_;
    std::shared_ptr<RequestChannel> requests_;
    std::shared_ptr<CaptureEventChannel> capture_events_;
};

}  // namespace tarnwick
