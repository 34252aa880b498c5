#pragma once

#include <optional>
#include <string>

namespace tarnwick::platform {

// The user name of the active session on the machine's console (Linux: logind's
// active session on seat0; without one, the account the service runs as when it has a
// display of its own to capture), or none when there is no one or the name is not valid
// UTF-8.
std::optional<std::string> console_user_name();

}  // namespace tarnwick::platform
