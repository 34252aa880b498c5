#include "platform/capture_thread.h"

#include <windows.h>
#include <objbase.h>

#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace {

// GENERIC_WRITE with DESKTOP_READOBJECTS, DESKTOP_CREATEWINDOW, DESKTOP_CREATEMENU,
// DESKTOP_HOOKCONTROL, DESKTOP_ENUMERATE, DESKTOP_WRITEOBJECTS and DESKTOP_SWITCHDESKTOP:
// what capture, injection and the connected-users window need of the input desktop.
constexpr ACCESS_MASK input_desktop_access = 0x400001CF;

}  // namespace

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
    state->desktop = ::OpenInputDesktop(0, FALSE, input_desktop_access);
    if (!state->desktop) return fail_win32("OpenInputDesktop failed");
    if (!::SetThreadDesktop(state->desktop)) return fail_win32("SetThreadDesktop failed");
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
