#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "core/error.h"

namespace tarnwick::logging {

// Opens `file` for appending (created if missing, never truncated) and makes it the
// sink of every logger of the process, with maximum level info. Records are written
// straight through, so nothing is lost when the process ends abruptly.
Result<void> install_file_logger(const std::filesystem::path& file);

// The logger whose target is `target`, a module path such as "tarnwick::service".
// Before install_file_logger it writes to the console.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace tarnwick::logging
