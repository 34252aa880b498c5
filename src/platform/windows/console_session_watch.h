#pragma once

#include <memory>

#include "platform/console_session_watch.h"

namespace tarnwick::platform {

// Changed once the console is no longer attached to this process's session (another
// user's session took it, or none is attached during a switch).
std::unique_ptr<ConsoleSessionWatch> watch_console_session();

}  // namespace tarnwick::platform
