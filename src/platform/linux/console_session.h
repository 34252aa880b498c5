#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/console_session_watch.h"

namespace tarnwick::platform {

// The desktop a capture process is started on: logind's active session on seat0
// (its X display; the X authority from its leader's environment or the user's
// ~/.Xauthority); without one, the service's own DISPLAY and XAUTHORITY, as on headless
// machines running a virtual X server.
struct ConsoleSession {
    // logind's session id; none when the service's own display stands in.
    std::optional<std::string> id;
    std::string display;
    std::optional<std::string> xauthority;
};

// Fails with "Failed to get active console session id" when there is neither a session
// nor a display of the service's own.
Result<ConsoleSession> active_console_session();

// From the capture process: watches the session active now and the display it shows.
std::unique_ptr<ConsoleSessionWatch> watch_console_session();

}  // namespace tarnwick::platform
