#include "platform/replace_file.h"

#include <windows.h>

#include <random>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/windows/file_security.h"
#include "platform/windows/win32_error.h"
#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents, FileAccess access) {
    auto security = FileSecurity::make(access);
    if (!security) return std::unexpected(security.error());
    const std::string name = to_utf8(path.native());
    std::random_device random;
    const std::filesystem::path temp =
        path.parent_path() / fmt::format(L".{}.{:08x}{:08x}.tmp", path.filename().native(), random(), random());
    // CREATE_NEW: a name that exists is never opened; the DACL is there from the start.
    UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security->attributes(), CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail_win32("Failed to create a temporary file for " + name);
    auto written = write_all(file.get(), contents);
    if (written && !::FlushFileBuffers(file.get())) written = fail_win32("Failed to flush the file");
    file.reset();
    // The rename replaces a link at `path` itself, never what it points to; write-through
    // returns only once the rename is on the disk.
    if (written && !::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        written = fail_win32("Failed to replace the file");
    }
    if (!written) {
        ::DeleteFileW(temp.c_str());
        return with_context(std::move(written), name);
    }
    return {};
}

}  // namespace tarnwick::platform
