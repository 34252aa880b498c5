#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "core/error.h"

namespace tarnwick::logging {

// How large a log file may grow before it is rotated: `file` becomes `file.1`, an older
// `file.1` becomes `file.2`, and so on up to `kept_files`; the oldest is dropped. Bounds
// the disk a flood of records (say, from strangers failing to connect) can take.
struct LogFileLimits {
    std::uint64_t max_bytes = 10 * 1024 * 1024;
    unsigned kept_files = 3;
};

// Opens `file` for appending (created if missing, never truncated) and makes it the
// sink of every logger of the process, with maximum level info. Records are written
// straight through, so nothing is lost when the process ends abruptly; a record is never
// split across two files.
Result<void> install_file_logger(const std::filesystem::path& file, LogFileLimits limits = {});

// The logger whose target is `target`, a module path such as "tarnwick::service".
// Before install_file_logger it writes to the console.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace tarnwick::logging
