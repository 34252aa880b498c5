#pragma once

#include <optional>
#include <string>

namespace tarnwick::platform {

// The user name of the active session on the machine's console (Linux: logind's
// active session on seat0), or none when nobody is logged in there or the name is
// not valid UTF-8.
std::optional<std::string> console_user_name();

}  // namespace tarnwick::platform
