#pragma once

#include <chrono>

#include "core/error.h"

namespace tarnwick::platform {

// Whether the UI toolkit can start in this process's desktop. The toolkit ends the whole
// process when it finds no display or no platform plugin, so it is tried in a short-lived
// child first, for at most `limit`; the child's complaint is the cause reported.
Result<void> try_toolkit_start(std::chrono::seconds limit);

}  // namespace tarnwick::platform
