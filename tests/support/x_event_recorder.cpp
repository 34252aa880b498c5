/*
 * Covers the display with a focused window and turns the X input events it receives into short
 * strings. record() runs the injection, then sends a sentinel key behind it and collects what
 * next() returns until the sentinel's release comes back. next() drains events XCB already has
 * before it waits on the connection's socket, and both share one absolute deadline. The last
 * pointer position is kept between calls to leave out repeats.
 */
#include "x_event_recorder.h"

#include <poll.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tarnwick::test {

XEventRecorder::XEventRecorder(const std::string& display, int width, int height)
    : connection_(xcb_connect(display.c_str(), nullptr)) {
    const auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // The values must stand in the order of their mask bits: override-redirect first, then the
    // event mask. Override-redirect keeps a window manager from moving or resizing the window.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                           XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                           XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window_);
    // Comes after the map request, since the server refuses focus to a window that is not
    // viewable.
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    // Waiting for a reply sends the buffered requests and shows that the server has handled them,
    // so input injected after construction finds the window in place.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

XEventRecorder::~XEventRecorder() { xcb_disconnect(connection_); }

std::vector<std::string> XEventRecorder::record(const std::function<void()>& act,
                                                const std::function<void(bool)>& press_sentinel,
                                                std::chrono::milliseconds bound) {
    act();
    press_sentinel(true);
    press_sentinel(false);
    std::vector<std::string> seen;
    const std::string sentinel_press = "press key " + std::to_string(sentinel_keycode);
    const std::string sentinel_release = "release key " + std::to_string(sentinel_keycode);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (auto event = next(deadline)) {
        // The release ends the recording, not the press, so neither half of the sentinel is left
        // for a later call.
        if (event->what == sentinel_release) return seen;
        if (event->what != sentinel_press) seen.push_back(std::move(event->what));
    }
    seen.push_back("(no sentinel)");
    return seen;
}

std::optional<XEventRecorder::Event> XEventRecorder::next(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        // Tried before the deadline is looked at, so an event that has already arrived is returned
        // even when time is up. XCB allocates events with malloc, hence free.
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(connection_), &std::free);
        if (!event) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left <= milliseconds(0)) return std::nullopt;
            pollfd readable{.fd = xcb_get_file_descriptor(connection_), .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            // Readable data need not be a complete event, so ask XCB again and wait for what is
            // left of the time.
            continue;
        }
        const auto seen = steady_clock::now();
        // Key, button and motion events share one layout in the X protocol, so detail and the root
        // coordinates can be read through the key type for all of them.
        const auto* input = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        // The top bit marks events sent by another client; without it 0x82 reads as 2, a key
        // press.
        switch (event->response_type & 0x7F) {
            case XCB_KEY_PRESS: return Event{"press key " + std::to_string(input->detail), seen};
            case XCB_KEY_RELEASE: return Event{"release key " + std::to_string(input->detail), seen};
            case XCB_BUTTON_PRESS: return Event{"press button " + std::to_string(input->detail), seen};
            case XCB_BUTTON_RELEASE: return Event{"release button " + std::to_string(input->detail), seen};
            case XCB_MOTION_NOTIFY: {
                auto motion = "motion " + std::to_string(input->root_x) + "," + std::to_string(input->root_y);
                // Leaves the switch, not the loop: a motion to the same position is skipped and
                // the wait goes on.
                if (motion == last_motion_) break;
                last_motion_ = motion;
                return Event{std::move(motion), seen};
            }
            default: break;
        }
    }
}

}  // namespace tarnwick::test
