#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "protocol/connection_permission.h"
#include "streaming/remote_desktop_server.h"

namespace tarnwick {

// One whole data-channel message.
struct DataChannelMessage {
    std::vector<std::uint8_t> data;
    bool text = false;
};

// A data channel the browser opened, detached from its peer connection: whole messages
// in and out. Safe to use from any thread; once its peer connection is gone, reads end
// and writes fail.
class RawDataChannel {
public:
    // Larger messages are refused by both ends.
    static constexpr std::size_t max_message_size = 65536;

    virtual ~RawDataChannel() = default;
    // The next message, or nothing once the channel or its connection has closed.
    virtual boost::asio::awaitable<std::optional<DataChannelMessage>> read() = 0;
    // Whether a message was dropped because the reader fell channel_backlog behind: from
    // then on what read() gives is not what the browser sent.
    virtual bool lost_messages() const = 0;
    // Sends `bytes` as one binary message, queued without waiting.
    virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    // Waits while more than send_backlog bytes are queued to go out; a writer with much to
    // send waits here between writes so that its queue, not the stack's, holds the rest.
    // Ends at once when the channel has closed.
    virtual boost::asio::awaitable<void> wait_for_room() = 0;
    static constexpr std::size_t send_backlog = 1024 * 1024;
    virtual Result<void> close() = 0;
};

// Takes over every "file_transfer" channel a browser opens, with the permissions of its
// session. Called from the server's tasks: must not block.
class WebRTCFileTransferHandler {
public:
    virtual ~WebRTCFileTransferHandler() = default;
    virtual void handle(std::shared_ptr<RawDataChannel> channel, PermissionSet permissions,
                        std::uint64_t session) = 0;
};

// Refuses every file transfer by closing its channel, until file transfers are served.
class ClosingFileTransferHandler final : public WebRTCFileTransferHandler {
public:
    void handle(std::shared_ptr<RawDataChannel> channel, PermissionSet permissions, std::uint64_t session) override;
};

// Serves browsers over WebRTC. The browser's offer arrives with the start request and
// the answer, with every local candidate, goes back in its reply; video travels on an
// H.264 RTP track, everything else on the data channels the browser opens.
class WebRTCServer final : public RemoteDesktopServer {
public:
    // The UDP ports the ICE agents bind.
    static constexpr std::uint16_t first_ice_port = 30001;
    static constexpr std::uint16_t last_ice_port = 30100;
    // Every sample, real or idle, advances the track's clock by this much.
    static constexpr std::chrono::nanoseconds frame_duration{33'333'333};
    // A peer that has not connected this long after its answer was handed out is given
    // up, so that a browser that never completes ICE or DTLS does not hold ports.
    static constexpr std::chrono::seconds connect_time_limit{30};
    // How long stop() waits for the connections to close and their pipelines to stop.
    static constexpr std::chrono::seconds stop_time_limit{5};
    // Messages of one channel waiting for its reader; the stack's thread must not wait,
    // so a browser that outpaces the reader loses what does not fit (see lost_messages).
    static constexpr std::size_t channel_backlog = 1024;

    struct Options {
        std::chrono::steady_clock::duration connect_time_limit = WebRTCServer::connect_time_limit;
        std::shared_ptr<WebRTCFileTransferHandler> file_transfers = std::make_shared<ClosingFileTransferHandler>();
    };

    explicit WebRTCServer(boost::asio::any_io_executor executor);
    WebRTCServer(boost::asio::any_io_executor executor, Options options);
    ~WebRTCServer() override;

    boost::asio::awaitable<void> start(std::shared_ptr<ServerEventChannel> events) override;
    boost::asio::awaitable<void> stop() override;
    bool serves(const ConnectionRequest& request) const override {
        return std::holds_alternative<ConnectionRequestProtocol::WebRTC>(request.protocol.value);
    }
    boost::asio::awaitable<Result<ConnectionReply>> add_peer(std::uint64_t client_id,
                                                           const ConnectionRequest& request) override;
    boost::asio::awaitable<void> disconnect_peer(std::uint64_t client_id) override;
    boost::asio::awaitable<void> send_desktop_event(std::optional<std::uint64_t> client_id,
                                                    std::shared_ptr<const DesktopEvent> event) override;
    boost::asio::awaitable<void> handle_encoder_settings_changed(const EncoderSettings& settings) override;

    // Shared with the server's tasks and the stack's callbacks; defined in the source.
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
