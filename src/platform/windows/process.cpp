/*
 * Finds the running executable's path by asking with a buffer that doubles until the answer fits.
 */
#include "platform/process.h"

#include <windows.h>

#include <string>

#include "platform/windows/win32_error.h"

namespace tarnwick::platform {

Result<std::filesystem::path> executable_path() {
    // Grown until the whole path fits: paths may exceed MAX_PATH.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return fail_win32("GetModuleFileNameW");
        // A truncated path returns the full buffer size, so only a smaller length is complete.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        // Doubling from 260 reaches 33280 before this gives up.
        if (path.size() >= 32768) return fail("The executable's path is too long");
        path.resize(path.size() * 2);
    }
}

}  // namespace tarnwick::platform
