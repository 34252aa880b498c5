#pragma once

// A window over a test display's whole screen that records the input events reaching
// it, for checking injected input where the X server delivers it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace tarnwick::test {

// Holds the keyboard focus and records events as text ("press key 52", "release button
// 1", "motion 0,0"). Motion counts only where the pointer lands somewhere else.
class XEventRecorder {
public:
    // Keycode of F12 on the server's default (evdev) keyboard: the sentinel key.
    static constexpr int sentinel_keycode = 96;

    struct Event {
        std::string what;
        // When this process read it.
        std::chrono::steady_clock::time_point seen;
    };

    XEventRecorder(const std::string& display, int width, int height);
    ~XEventRecorder();
    XEventRecorder(const XEventRecorder&) = delete;
    XEventRecorder& operator=(const XEventRecorder&) = delete;

    // What `act` injected, up to the sentinel key (F12) that `press_sentinel` presses
    // (true) and releases (false) after it; the sentinel shows that everything before it
    // has arrived. Ends in "(no sentinel)" when it did not come within `bound`.
    std::vector<std::string> record(const std::function<void()>& act, const std::function<void(bool)>& press_sentinel,
                                    std::chrono::milliseconds bound = std::chrono::seconds(5));

    // The next event, nothing once `deadline` passed.
    std::optional<Event> next(std::chrono::steady_clock::time_point deadline);

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    std::string last_motion_;
};

}  // namespace tarnwick::test
