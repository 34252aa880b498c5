#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/atomic_value.h"
#include "ipc/ipc_task_interface.h"

namespace tarnwick {

// The IPC task of a service that has no capture process to drive yet: it keeps the
// settings and session list it is given, so the orchestrator works unchanged, and its
// capture-event queue stays open and silent.
class CapturelessIPCTask final : public IPCTaskInterface {
public:
    explicit CapturelessIPCTask(boost::asio::any_io_executor executor);

    boost::asio::awaitable<std::shared_ptr<CaptureEventChannel>> start() override;
    boost::asio::awaitable<void> set_session_list(std::vector<Session> sessions) override;
    boost::asio::awaitable<void> send_client_event(std::uint64_t client_id, ClientEvent event) override;
    boost::asio::awaitable<void> send_ipc_message(PipeControlMessage message) override;
    std::shared_ptr<const EncoderSettings> encoder_settings() const override { return encoder_settings_.load(); }
    boost::asio::awaitable<void> set_encoder_settings(EncoderSettings settings) override;
    boost::asio::awaitable<void> stop() override;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<CaptureEventChannel> capture_events_;
    AtomicValue<EncoderSettings> encoder_settings_{EncoderSettings{}};
    AtomicValue<std::vector<Session>> sessions_{std::vector<Session>{}};
};

}  // namespace tarnwick
