#include "platform/console_user.h"

#include <windows.h>
#include <wtsapi32.h>

#include "core/utf8.h"

namespace tarnwick::platform {

// The narrow call, as the management system expects the name's bytes as they are: a
// name whose bytes in the system's code page are not UTF-8 counts as no name.
std::optional<std::string> console_user_name() {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return std::nullopt;
    LPSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &buffer, &bytes)) {
        return std::nullopt;
    }
    std::string name(buffer);
    ::WTSFreeMemory(buffer);
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace tarnwick::platform
