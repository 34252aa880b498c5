/*
 * Stands in for the IPC task where no capture process is run: settings and sessions are stored,
 * while client events and control messages go nowhere.
 */
#include "ipc/captureless_ipc_task.h"

#include "core/logging.h"

namespace tarnwick {

// The channel is created once here, so repeated `start` calls hand out the same one, and `stop`
// leaves it open.
CapturelessIPCTask::CapturelessIPCTask(boost::asio::any_io_executor executor)
    : executor_(executor), capture_events_(std::make_shared<CaptureEventChannel>(executor, 32)) {}

boost::asio::awaitable<std::shared_ptr<CaptureEventChannel>> CapturelessIPCTask::start() { co_return capture_events_; }

boost::asio::awaitable<void> CapturelessIPCTask::set_session_list(std::vector<Session> sessions) {
    sessions_.store(std::move(sessions));
    co_return;
}

boost::asio::awaitable<void> CapturelessIPCTask::set_encoder_settings(EncoderSettings settings) {
    encoder_settings_.store(std::move(settings));
    co_return;
}

boost::asio::awaitable<void> CapturelessIPCTask::send_client_event(std::uint64_t, ClientEvent) { co_return; }

boost::asio::awaitable<void> CapturelessIPCTask::send_ipc_message(PipeControlMessage message) {
    // Only a start request is worth a warning; stop and key frame requests are ignored silently.
    if (std::holds_alternative<PipeControlMessage::StartCapture>(message.value)) {
        logging::logger("tarnwick::ipctask")->warn("Desktop capture is not available in this build");
    }
    co_return;
}

boost::asio::awaitable<void> CapturelessIPCTask::stop() { co_return; }

}  // namespace tarnwick
