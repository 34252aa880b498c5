#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::platform {

// The system's text for an errno value.
std::string errno_text(int error);

// Reads from `fd` until end of file.
Result<std::string> read_all(int fd);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace tarnwick::platform
