#pragma once

// What the capture loop drives besides the capturer: client input, the clipboard and
// the connected-users popup. The loop sees them only through these interfaces.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "protocol/input_event.h"
#include "protocol/session.h"

namespace tarnwick::capture {

// Injects client input into the desktop.
class InputSink {
public:
    virtual ~InputSink() = default;
    virtual void handle_input(const InputEvent& event) = 0;
};

// The desktop's clipboard text.
class ClipboardAccess {
public:
    virtual ~ClipboardAccess() = default;
    // Nothing when the clipboard cannot be read or holds no text.
    virtual std::optional<std::string> read_text() = 0;
    // A failure is dropped.
    virtual void write_text(const std::string& text) = 0;
};

// The local user asked to end this session.
struct PopupEvent {
    std::uint64_t client_id = 0;
};
inline constexpr std::size_t popup_event_capacity = 32;
using PopupEventChannel = BoundedChannel<PopupEvent>;

// The window that shows the local user who is connected, on a thread of its own.
class ConnectedUsersPopup {
public:
    virtual ~ConnectedUsersPopup() = default;
    // Replaces the rows; returns at once.
    virtual void show_sessions(std::vector<Session> sessions) = 0;
    // Closes the window and waits for its thread.
    virtual void stop() = 0;
    // The user's close requests.
    virtual std::shared_ptr<PopupEventChannel> events() = 0;
};

// Until input injection exists: logs that input arrived and drops it.
std::unique_ptr<InputSink> make_dropping_input_sink();
// Until clipboard access exists: reads find no text, writes are dropped.
std::unique_ptr<ClipboardAccess> make_absent_clipboard();

}  // namespace tarnwick::capture
