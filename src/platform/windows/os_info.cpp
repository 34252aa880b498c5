#include "platform/os_info.h"

#include <windows.h>

#include <optional>

#include "core/utf8.h"
#include "platform/windows/win32_error.h"
#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {
namespace {

std::optional<std::string> read_text(HKEY key, const wchar_t* name) {
    DWORD bytes = 0;
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // RegGetValueW's size counts the terminating NUL it guarantees.
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    if (text.empty()) return std::nullopt;
    return to_utf8(text);
}

}  // namespace

// ProductName and DisplayVersion of the version key; DisplayVersion (such as "22H2") is
// missing before Windows 10 20H2, and each missing value is replaced by its default.
OsInfo os_info() {
    OsInfo info{unknown_os_name, unknown_os_version};
    UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                        key.out()) != ERROR_SUCCESS) {
        return info;
    }
    if (auto name = read_text(key.get(), L"ProductName")) info.name = std::move(*name);
    if (auto version = read_text(key.get(), L"DisplayVersion")) info.version = std::move(*version);
    return info;
}

}  // namespace tarnwick::platform
