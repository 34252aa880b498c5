#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::platform {

// "<what>: <the system's text for code> (Windows error <code>)", so that every failure
// logged carries the code an administrator can look up.
std::string win32_error_message(std::string_view what, DWORD code = ::GetLastError());

inline std::unexpected<Error> fail_win32(std::string_view what, DWORD code = ::GetLastError()) {
    return fail(win32_error_message(what, code));
}

// UTF-8 to UTF-16 and back, for the wide-character API; invalid input becomes U+FFFD.
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace tarnwick::platform
