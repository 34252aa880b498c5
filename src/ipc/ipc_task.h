#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "ipc/capture_outbox.h"
#include "ipc/ipc_task_interface.h"
#include "platform/capture_pipe.h"

namespace tarnwick {

// Capacity of the capture event queue (pipe task to orchestrator).
inline constexpr std::size_t capture_event_capacity = 32;

// How the pipe task waits before launching again after a failed launch or a capture
// process that ended soon after it connected: `first_retry`, doubled after each further
// failure up to `last_retry`. A process that stayed connected `stable_after` is
// replaced at once. One that has not taken a message for `write_deadline` is taken for
// hung: its pipe is closed and it is replaced.
struct RelaunchPolicy {
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds last_retry{30000};
    std::chrono::milliseconds stable_after{10000};
    std::chrono::milliseconds write_deadline{10000};
};

// The service side of the capture process: keeps what a capture process starts with,
// launches one while capture is wanted, forwards messages to it and relays its events.
// Nothing the orchestrator calls waits for the pipe task or the capture process.
class IPCTask final : public IPCTaskInterface {
public:
    IPCTask(boost::asio::any_io_executor executor, std::shared_ptr<platform::CaptureProcessLauncher> launcher,
            RelaunchPolicy policy = {});
    ~IPCTask() override;

    boost::asio::awaitable<std::shared_ptr<CaptureEventChannel>> start() override;
    void set_session_list(std::vector<Session> sessions) override;
    void send_client_event(std::uint64_t client_id, ClientEvent event) override;
    void send_ipc_message(PipeControlMessage message) override;
    std::shared_ptr<const EncoderSettings> encoder_settings() const override { return outbox_->encoder_settings(); }
    void set_encoder_settings(EncoderSettings settings) override;
    void stop() override;

    // Whether capture is wanted, and how many times it was stopped: the pipe task
    // compares the count, so that a stop and a start between two of its looks still
    // replace the process.
    struct Wanted {
        bool capture = false;
        std::uint64_t stops = 0;
    };
    class Control;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<platform::CaptureProcessLauncher> launcher_;
    RelaunchPolicy policy_;
    std::shared_ptr<CaptureOutbox> outbox_;
    // The running pipe task's, once started.
    std::shared_ptr<Control> control_;
};

}  // namespace tarnwick
