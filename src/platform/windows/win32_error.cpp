/*
 * Builds one-line messages from Windows error codes and converts text between UTF-8 and UTF-16.
 * Each conversion calls the system twice: once without a buffer to learn the size, then again to
 * fill a string of that size.
 */
#include "platform/windows/win32_error.h"

#include <system_error>

#include <fmt/format.h>

namespace tarnwick::platform {

std::string win32_error_message(std::string_view what, DWORD code) {
    // System messages usually end in a full stop and line break, trimmed here so the code can
    // follow on the same line.
    std::string text = std::system_category().message(static_cast<int>(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return fmt::format("{}: {} (Windows error {})", what, text, code);
}

std::wstring to_wide(std::string_view text) {
    // The API rejects a source length of zero, so empty text returns early.
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace tarnwick::platform
