/*
 * Moves the calling thread to the desktop that receives input. When the move fails, the names of
 * the thread's desktop and the input desktop are compared: equal names turn the failure into a
 * warning and a null handle, others into an error naming both.
 */
#include "platform/windows/input_desktop.h"

#include <string>

#include "core/logging.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace {

// GENERIC_WRITE with DESKTOP_READOBJECTS, DESKTOP_CREATEWINDOW, DESKTOP_CREATEMENU,
// DESKTOP_HOOKCONTROL, DESKTOP_ENUMERATE, DESKTOP_WRITEOBJECTS and DESKTOP_SWITCHDESKTOP:
// what capture, injection and windows need of the input desktop.
constexpr ACCESS_MASK input_desktop_access = 0x400001CF;

// "window station\desktop" of a desktop, empty when it cannot be told.
std::wstring full_name(HDESK desktop, HWINSTA station) {
    const auto name = [](HANDLE object) {
        wchar_t buffer[256]{};
        DWORD needed = 0;
        // One character less than the buffer is offered, 510 of 512 bytes, so the zeroed last one
        // always ends the string.
        if (!object || !::GetUserObjectInformationW(object, UOI_NAME, buffer, sizeof buffer - sizeof(wchar_t), &needed)) {
            return std::wstring();
        }
        return std::wstring(buffer);
    };
    const auto desktop_name = name(desktop);
    const auto station_name = name(station);
    return desktop_name.empty() || station_name.empty() ? std::wstring() : station_name + L"\\" + desktop_name;
}

}  // namespace

Result<HDESK> switch_to_input_desktop() {
    const HDESK desktop = ::OpenInputDesktop(0, FALSE, input_desktop_access);
    if (!desktop) return fail_win32("OpenInputDesktop failed");
    // The handle stays open because the thread now uses it; closing it passes to the caller.
    if (::SetThreadDesktop(desktop)) return desktop;
    // Saved before the calls below can overwrite it.
    const DWORD code = ::GetLastError();
    const HWINSTA station = ::GetProcessWindowStation();
    const auto current = full_name(::GetThreadDesktop(::GetCurrentThreadId()), station);
    const auto input = full_name(desktop, station);
    // Two names that could not be read are both empty and would compare equal, so an empty one
    // proves nothing.
    const bool already_there = !current.empty() && current == input;
    ::CloseDesktop(desktop);
    if (!already_there) {
        return fail(win32_error_message("SetThreadDesktop failed", code) + " (on " + to_utf8(current) + ", input desktop " +
                    to_utf8(input) + ")");
    }
    logging::logger("tarnwick::capture")
        ->warn("{}; staying on {}, which is the input desktop", win32_error_message("SetThreadDesktop failed", code),
               to_utf8(current));
    return nullptr;
}

}  // namespace tarnwick::platform
