#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tarnwick::platform {

// Replaces the file at `path` with `contents` so that readers, and the disk after a
// crash, see either the old file or the new one, never a mix. The new content is
// written to a temporary file in the same directory that has exactly `mode` from its
// first byte, made durable, and then renamed over `path`. A symbolic link at `path`
// is itself replaced, never followed. A failure before the rename leaves `path`
// untouched and no temporary file; a failure to make the finished rename durable is
// reported too. (Windows: ReplaceFileW / MoveFileExW with write-through.)
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          std::filesystem::perms mode);

}  // namespace tarnwick::platform
