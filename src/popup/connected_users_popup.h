#pragma once

// The connected-users window of the capture process: a small always-present window that
// lists the remote users and lets the local user end any of their sessions. It runs the
// UI toolkit's event loop on a thread of its own; nothing here exposes the toolkit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "capture/capture_loop_ports.h"
#include "core/error.h"
#include "popup/placement.h"

namespace tarnwick::popup {

// How long `run` waits for the interface thread to have its window.
inline constexpr std::chrono::seconds window_answer_limit{1};

struct PopupOptions {
    // What the slide animations take their time from; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// What the window shows, positions in the display's pixels.
struct WindowView {
    struct Row {
        std::string username;
        bool elided = false;
        Box close;  // the row's close control
    };
    std::uintptr_t native_window = 0;
    Box window;
    Box title_bar;
    Box minimise;
    bool minimised = false;
    std::vector<Row> rows;
    std::string font_family;
    double device_pixel_ratio = 1.0;
};

class ConnectedUsersWindow final : public capture::ConnectedUsersPopup {
public:
    // Starts the interface thread and waits (at most window_answer_limit) for its window.
    // Close requests go to a queue on `loop`'s executor. Fails, leaving nothing running,
    // when there is no display, no platform plugin or the window cannot be built.
    static Result<std::unique_ptr<ConnectedUsersWindow>> run(boost::asio::any_io_executor loop,
                                                             PopupOptions options = {});

    ~ConnectedUsersWindow() override;
    ConnectedUsersWindow(const ConnectedUsersWindow&) = delete;
    ConnectedUsersWindow& operator=(const ConnectedUsersWindow&) = delete;

    // Replaces the rows, in list order; posts to the interface thread without waiting.
    void show_sessions(std::vector<Session> sessions) override;
    // Closes the window and waits for the interface thread to end.
    void stop() override;
    std::shared_ptr<capture::PopupEventChannel> events() override;

    // The window as it is now, read on the interface thread; none once it is gone.
    std::optional<WindowView> inspect();

    struct Impl;

private:
    explicit ConnectedUsersWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::popup
