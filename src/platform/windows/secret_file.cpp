#include "platform/secret_file.h"

#include <windows.h>

#include "platform/windows/file_security.h"
#include "platform/windows/win32_error.h"
#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {
namespace {

std::string utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

// Opened with FILE_FLAG_OPEN_REPARSE_POINT, a symbolic link or junction is the handle's
// object itself, and refused here rather than followed.
Result<void> refuse_unless_plain_file(HANDLE file, const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return fail_win32("Failed to examine " + utf8(path));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(utf8(path) + " is a link; refusing to follow it");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(utf8(path) + " is a directory");
    if (::GetFileType(file) != FILE_TYPE_DISK) return fail(utf8(path) + " is not a regular file");
    return {};
}

}  // namespace

Result<void> write_owner_only_file(const std::filesystem::path& path, std::string_view contents) {
    auto security = FileSecurity::make(FileAccess::service_only);
    if (!security) return std::unexpected(security.error());
    // Created with the DACL, so that the key is never readable by others; truncated only
    // once it is known to be a plain file.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security->attributes(),
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail_win32("Failed to create " + utf8(path));
    if (auto plain = refuse_unless_plain_file(file.get(), path); !plain) return plain;
    // An existing file keeps its old DACL through CreateFileW: set it again.
    if (auto applied = security->apply_to(file.get()); !applied) return applied;
    if (!::SetEndOfFile(file.get())) return fail_win32("Failed to truncate " + utf8(path));
    if (auto written = write_all(file.get(), contents); !written) return with_context(std::move(written), utf8(path));
    return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail_win32("Failed to open " + utf8(path));
    if (auto plain = refuse_unless_plain_file(file.get(), path); !plain) return std::unexpected(plain.error());
    std::string contents;
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail_win32("Failed to read " + utf8(path));
        if (n == 0) return contents;
        contents.append(buffer, n);
    }
}

}  // namespace tarnwick::platform
