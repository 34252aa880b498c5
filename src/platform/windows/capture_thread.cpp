#include "platform/capture_thread.h"

#include <windows.h>
#include <objbase.h>

#include "platform/windows/input_desktop.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {

struct CaptureThreadScope::State {
    HDESK desktop = nullptr;
    bool com = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        // Releases the display requirement set on entry.
        ::SetThreadExecutionState(ES_CONTINUOUS);
        if (com) ::CoUninitialize();
        // Fails while the thread still uses the desktop, which then goes with the process.
        if (desktop) ::CloseDesktop(desktop);
    }
};

Result<CaptureThreadScope> CaptureThreadScope::enter() {
    auto state = std::make_unique<State>();
    auto desktop = switch_to_input_desktop();
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    state->desktop = *desktop;
    ::SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
    // Older systems lack per-monitor awareness; capture then works in scaled pixels.
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY);
    if (FAILED(com)) return fail_win32("CoInitializeEx failed", static_cast<DWORD>(com));
    state->com = true;
    return CaptureThreadScope(std::move(state));
}

CaptureThreadScope::CaptureThreadScope(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureThreadScope::CaptureThreadScope(CaptureThreadScope&&) noexcept = default;
CaptureThreadScope& CaptureThreadScope::operator=(CaptureThreadScope&&) noexcept = default;
CaptureThreadScope::~CaptureThreadScope() = default;

}  // namespace tarnwick::platform
