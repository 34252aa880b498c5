#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channel.h"
#include "protocol/client_event.h"
#include "protocol/encoder_settings.h"
#include "protocol/pipe_messages.h"
#include "protocol/session.h"

namespace tarnwick {

// What the orchestrator may ask of the pipe task directly. Session lists, client events
// and encoder settings are not among them: each has its own operation, which also keeps
// the state a later capture process starts with.
struct PipeControlMessage {
    // A capture process is wanted from now on; launch one if none is connected.
    struct StartCapture {
        friend bool operator==(const StartCapture&, const StartCapture&) = default;
    };
    // No capture process is wanted any more; close the pipe.
    struct StopCapture {
        friend bool operator==(const StopCapture&, const StopCapture&) = default;
    };
    // Have the connected capture process's encoder produce a key frame.
    struct RequestKeyFrame {
        friend bool operator==(const RequestKeyFrame&, const RequestKeyFrame&) = default;
    };
    std::variant<StartCapture, StopCapture, RequestKeyFrame> value;
    friend bool operator==(const PipeControlMessage&, const PipeControlMessage&) = default;
};

using CaptureEventChannel = BoundedChannel<CaptureTaskEvent>;

// The orchestrator's view of the IPC task: the service side of the capture process.
// The task's state (session list, encoder settings) is read through it and changed only
// by the operations that also tell the capture process, so the two never disagree.
// Only start() is a coroutine: nothing else waits, whatever the capture process does,
// so the orchestrator can never be held up by it.
class IPCTaskInterface {
public:
    virtual ~IPCTaskInterface() = default;

    // Launches the pipe task; the result is the receiving end of the capture events.
    virtual boost::asio::awaitable<std::shared_ptr<CaptureEventChannel>> start() = 0;
    // Stores the list and queues it for the capture process.
    virtual void set_session_list(std::vector<Session> sessions) = 0;
    // Queues a client's event for the capture process.
    virtual void send_client_event(std::uint64_t client_id, ClientEvent event) = 0;
    // Hands the request to the pipe task.
    virtual void send_ipc_message(PipeControlMessage message) = 0;
    // The current encoder settings: what a capture process launched now starts with.
    virtual std::shared_ptr<const EncoderSettings> encoder_settings() const = 0;
    // Replaces the current encoder settings and queues them for the capture process.
    virtual void set_encoder_settings(EncoderSettings settings) = 0;
    // Ends the pipe task, which closes the pipe and so ends the capture process.
    virtual void stop() = 0;
};

}  // namespace tarnwick
