#pragma once

#include <filesystem>

#include "core/error.h"

namespace tarnwick::platform {

// The absolute path of the running executable.
Result<std::filesystem::path> executable_path();

}  // namespace tarnwick::platform
