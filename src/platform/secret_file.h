#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::platform {

// Creates or truncates `path` and writes `contents`, readable and writable by the
// owner only from the first byte on (Windows: a protected DACL for the service
// account). The file's rights are set again when it already existed with wider
// ones. A symbolic link at `path` is refused, never followed.
Result<void> write_owner_only_file(const std::filesystem::path& path, std::string_view contents);

// Reads the regular file at `path`. A symbolic link, a directory or a device at
// `path` is refused, so that nobody can point the agent at another file or make
// it block on a pipe.
Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace tarnwick::platform
