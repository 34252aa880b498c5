#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/replace_file.h"

namespace tarnwick::platform {

// The mode a file stored with `access` gets.
mode_t file_mode(FileAccess access);

// replace_file() for the entry `name` of the open directory `dir`; errors carry the
// system's reason only, for the caller to name the file.
Result<void> replace_file_at(int dir, const std::string& name, std::string_view contents, mode_t mode);

}  // namespace tarnwick::platform
