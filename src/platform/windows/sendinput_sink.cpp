#include "platform/windows/sendinput_sink.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/logging.h"
#include "core/panic.h"
#include "input/windows_key_records.h"
#include "platform/windows/input_desktop.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace {

// Marks what this agent injected, for programs that tell injected input apart.
constexpr ULONG_PTR injected_marker = 100;
constexpr DWORD notch = 120;

auto log() { return logging::logger("tarnwick::input"); }

INPUT mouse_record(LONG dx, LONG dy, DWORD data, DWORD flags) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.mouseData = data;
    input.mi.dwFlags = flags;
    input.mi.dwExtraInfo = injected_marker;
    return input;
}

// `pixel` (0 … extent − 1) in SendInput's 0 … 65535 range, rounded to nearest, so that the
// last pixel is 65535.
LONG absolute(std::int64_t pixel, std::int64_t extent) {
    if (extent <= 1) return 0;
    return static_cast<LONG>((pixel * 65535 + (extent - 1) / 2) / (extent - 1));
}

// The layout of the window the local user types into, which the remote user's characters
// should follow; the capture thread's own when no window has the focus.
HKL foreground_layout() {
    const HWND window = ::GetForegroundWindow();
    return ::GetKeyboardLayout(window ? ::GetWindowThreadProcessId(window, nullptr) : 0);
}

class SendInputSink final : public InputSink {
public:
    ~SendInputSink() override {
        if (desktop_) ::CloseDesktop(desktop_);
    }

    bool move_pointer(std::uint32_t x, std::uint32_t y) override {
        const int width = ::GetSystemMetrics(SM_CXSCREEN);
        const int height = ::GetSystemMetrics(SM_CYSCREEN);
        if (width <= 0 || height <= 0) return false;
        // Primary-display pixels (the primary display's origin is the virtual screen's
        // 0, 0) placed on the whole virtual screen, so that a second display to the left
        // or above does not shift them.
        const std::int64_t left = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
        const std::int64_t top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
        const std::int64_t virtual_width = std::max(::GetSystemMetrics(SM_CXVIRTUALSCREEN), width);
        const std::int64_t virtual_height = std::max(::GetSystemMetrics(SM_CYVIRTUALSCREEN), height);
        const std::int64_t px = std::min<std::int64_t>(x, width - 1) - left;
        const std::int64_t py = std::min<std::int64_t>(y, height - 1) - top;
        const INPUT move = mouse_record(absolute(px, virtual_width), absolute(py, virtual_height), 0,
                                        MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK);
        if (send({&move, 1})) return true;
        // Most often the input desktop changed (the secure desktop, a locked screen):
        // follow it, so that the next event lands.
        follow_input_desktop();
        return false;
    }

    bool button(MouseButton button, Direction direction) override {
        const bool down = direction == Direction::Down;
        DWORD flags = 0;
        DWORD data = 0;
        switch (button) {
            case MouseButton::Left: flags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP; break;
            case MouseButton::Right: flags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
            case MouseButton::Middle: flags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
            case MouseButton::Back:
                flags = down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
                data = XBUTTON1;
                break;
            case MouseButton::Forward:
                flags = down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
                data = XBUTTON2;
                break;
        }
        const INPUT click = mouse_record(0, 0, data, flags);
        return send({&click, 1});
    }

    bool wheel(WheelAxis axis, std::int32_t notches) override {
        // Windows' vertical wheel counts away from the user: positive is up.
        const std::int32_t delta = axis == WheelAxis::vertical ? -notches : notches;
        const INPUT turn = mouse_record(0, 0, static_cast<DWORD>(delta * static_cast<std::int32_t>(notch)),
                                        axis == WheelAxis::vertical ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL);
        return send({&turn, 1});
    }

    bool key(const InjectedKey& key, Direction direction) override {
        const HKL layout = foreground_layout();
        const auto lookup = [layout](char16_t unit) -> std::optional<LayoutKey> {
            const SHORT found = ::VkKeyScanExW(static_cast<WCHAR>(unit), layout);
            if (found == -1) return std::nullopt;
            const auto virtual_key = static_cast<std::uint16_t>(found & 0xFF);
            return LayoutKey{virtual_key, static_cast<std::uint8_t>((found >> 8) & 0xFF),
                             static_cast<std::uint16_t>(::MapVirtualKeyExW(virtual_key, MAPVK_VK_TO_VSC, layout))};
        };
        const auto records = windows_key_records(key, direction == Direction::Up, lookup);
        if (records.empty()) return false;
        std::vector<INPUT> inputs;
        for (const auto& record : records) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wVk = record.virtual_key;
            input.ki.wScan = record.scan;
            input.ki.dwFlags = record.flags;
            input.ki.dwExtraInfo = injected_marker;
            inputs.push_back(input);
        }
        return send(inputs);
    }

    // SendInput hands each record to the system at once.
    void flush() override {}

private:
    bool send(std::span<const INPUT> inputs) {
        const UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), const_cast<INPUT*>(inputs.data()), sizeof(INPUT));
        if (sent == inputs.size()) return true;
        log()->error("{}", win32_error_message("SendInput failed"));
        return false;
    }

    // As at start-up: the capture thread cannot work on any other desktop, so a failure
    // ends the process, and the service starts a new one on the desktop of the moment.
    void follow_input_desktop() {
        auto desktop = switch_to_input_desktop();
        if (!desktop) panic(desktop.error().to_string());
        if (!*desktop) return;
        if (desktop_) ::CloseDesktop(desktop_);
        desktop_ = *desktop;
    }

    // The desktop this sink switched the thread to, if it did.
    HDESK desktop_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<InputSink>> open_sendinput_sink() { return std::make_unique<SendInputSink>(); }

}  // namespace tarnwick::platform
