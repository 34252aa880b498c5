#pragma once

// A private X server for tests (Xvfb on a display number of its own) and a small XCB
// client that draws on it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace tarnwick::test {

// Starts Xvfb on a display number of its own and stops it (SIGTERM, then waits) when the
// object goes. The number is reserved among fixtures, also of other test processes, for
// the object's whole life, so that a restart finds it free. The server keeps its state
// when its last client leaves (-noreset), so what a helper client drew stays after it
// disconnects. A cleanly stopped Xvfb removes its socket and lock file itself.
class XvfbDisplay {
public:
    struct Options {
        int width = 640;
        int height = 480;
        // Added to the command line, e.g. {"-extension", "MIT-SHM"} to disable one.
        std::vector<std::string> arguments;
    };

    XvfbDisplay() : XvfbDisplay(Options{}) {}
    explicit XvfbDisplay(Options options);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // False when the server did not start or did not report its display in time.
    bool running() const { return pid_ > 0; }
    int number() const { return number_; }
    // ":N", the value for DISPLAY.
    std::string name() const { return ":" + std::to_string(number_); }
    pid_t pid() const { return pid_; }

    // SIGTERM, then waits for the server to end (SIGKILL after a bound).
    void stop();
    // Starts a server again on the same display number, with new options.
    bool restart(Options options);
    bool restart() { return restart(options_); }

private:
    bool reserve(int number);
    void release_number();
    bool start(int number);

    Options options_;
    int number_ = -1;
    pid_t pid_ = -1;
    // An abstract Unix socket whose name holds the display number for this fixture.
    int reservation_ = -1;
};

// An XCB connection to a test display with the drawing a test needs. Every call waits
// until the server has carried the request out, so a test can observe its effect at once.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const;
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }

    // Fills a rectangle of the root window with 0xRRGGBB.
    void fill(int x, int y, int width, int height, std::uint32_t rgb);
    void warp_pointer(int x, int y);
    // Makes `argb` (premultiplied 0xAARRGGBB, row by row) the root window's cursor.
    // False when the server could not make it.
    bool set_root_cursor(int width, int height, const std::vector<std::uint32_t>& argb, int hotspot_x, int hotspot_y);
    // Waits for the server to process everything sent so far.
    void sync();

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

// Runs an X client program such as xrandr (found in /usr/bin) with `arguments` against
// `display`; true when it exits with 0.
bool run_x_program(const std::string& program, const std::string& display, const std::vector<std::string>& arguments);

}  // namespace tarnwick::test
