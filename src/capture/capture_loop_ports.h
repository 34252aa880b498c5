#pragma once

// The connected-users popup as the capture loop sees it. Input goes through the
// InputInjector (input/), the clipboard through the platform's own platform::Clipboard.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/channel.h"
#include "protocol/session.h"

namespace tarnwick::capture {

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

}  // namespace tarnwick::capture
