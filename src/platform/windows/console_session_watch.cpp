/*
 * Remembers one session id at creation and compares the live console session id with it on every
 * query.
 */
#include "platform/windows/console_session_watch.h"

#include <windows.h>

#include "core/logging.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace {

class WindowsConsoleSessionWatch final : public ConsoleSessionWatch {
public:
    explicit WindowsConsoleSessionWatch(DWORD session) : session_(session) {}

    // Nothing is latched: the answer turns false again if the console returns to the remembered
    // session. With no session attached the call gives 0xFFFFFFFF, which differs from a real id.
    bool changed() override { return ::WTSGetActiveConsoleSessionId() != session_; }

private:
    DWORD session_;
};

}  // namespace

std::unique_ptr<ConsoleSessionWatch> watch_console_session() {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
        // Without our own session the console's at start-up stands for it.
        logging::logger("tarnwick::capture")->warn("{}", win32_error_message("Failed to read this process's session"));
        session = ::WTSGetActiveConsoleSessionId();
    }
    return std::make_unique<WindowsConsoleSessionWatch>(session);
}

}  // namespace tarnwick::platform
