#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tarnwick::platform {

// Who may use a file the agent stores; each system maps it to its own rights.
enum class FileAccess {
    // Secrets: the service's account alone reads and writes it (Linux: 0600; Windows: a
    // protected DACL for the service account).
    service_only,
    // Anyone may read it; only the service's account may change it (Linux: 0644).
    public_read,
};

// Replaces the file at `path` with `contents` so that readers, and the disk after a
// crash, see either the old file or the new one, never a mix. The new content is
// written to a temporary file in the same directory that has exactly the rights of
// `access` from its first byte, made durable, and then renamed over `path`. A symbolic link at `path`
// is itself replaced, never followed. A failure before the rename leaves `path`
// untouched and no temporary file; a failure to make the finished rename durable is
// reported too. (Windows: ReplaceFileW / MoveFileExW with write-through.)
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents, FileAccess access);

}  // namespace tarnwick::platform
