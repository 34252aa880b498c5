#pragma once

// The file a process log goes to, written only at its end. One implementation per OS
// (src/platform/<os>/log_file.cpp), compiled into the core library: the file may be read,
// renamed or deleted by others while it is open, and appends never interleave inside a
// record.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace tarnwick::logging {

class LogFile {
public:
    // Opens `path` for appending; created if missing, never truncated.
    static Result<std::unique_ptr<LogFile>> open(const std::filesystem::path& path);

    virtual ~LogFile() = default;
    // The file's size now (0 when it cannot be read).
    virtual std::uint64_t size() const = 0;
    // Writes `bytes` at the end of the file and returns how many were written: fewer
    // only when the write failed (a full disk, say).
    virtual std::size_t append(std::string_view bytes) = 0;
};

}  // namespace tarnwick::logging
