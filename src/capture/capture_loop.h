#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "capture/capture_loop_ports.h"
#include "capture/capturer.h"
#include "core/error.h"
#include "platform/capture_pipe.h"
#include "platform/clipboard.h"
#include "platform/console_session_watch.h"
#include "input/input_injector.h"

namespace tarnwick::capture {

// One tick per 33,333,333 ns; ticks missed while the loop was busy follow back to back.
inline constexpr std::chrono::nanoseconds frame_period{33'333'333};
// Clipboard reads waiting for the clipboard's owner or for the loop to send their
// answer; a read asked for beyond them gets no reply.
inline constexpr std::size_t clipboard_reads_at_once = 16;
// Whose input the loop's own pointer nudge counts as: no client's.
inline constexpr InputInjector::ClientId capture_process_itself = ~InputInjector::ClientId{0};

// What the capture loop works with; the capture process gives the real ones.
struct CaptureLoopParts {
    std::function<Result<std::unique_ptr<Capturer>>(const EncoderSettings&)> make_capturer;
    // None when input cannot be injected: client input is then dropped.
    std::unique_ptr<InputInjector> input;
    // None when the clipboard cannot be opened: reads get no reply, writes are dropped.
    // A read waits for the clipboard's owner in a task of its own, never in the loop.
    std::unique_ptr<platform::Clipboard> clipboard;
    // None when the popup could not start: session lists are then dropped.
    std::unique_ptr<ConnectedUsersPopup> popup;
    std::unique_ptr<platform::ConsoleSessionWatch> session_watch;
};

enum class LoopEnd { pipe_ended, session_changed };

// Serves the service over `pipe` until the pipe ends (or the console session changes);
// an error when a write to the pipe fails or a capturer cannot be made.
boost::asio::awaitable<Result<LoopEnd>> run_capture_loop(platform::PipeStream pipe, CaptureLoopParts parts);

}  // namespace tarnwick::capture
