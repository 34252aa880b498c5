#include "platform/linux/xcb_handles.h"

#include <pthread.h>
#include <time.h>

#include "core/logging.h"

namespace tarnwick::platform {

void report_lost_connection(const std::string& display, std::string_view what, int code) {
    logging::logger("tarnwick::platform")
        ->error("X display {}: {} connection lost ({})", display.empty() ? "(DISPLAY)" : display, what,
                describe_connection_error(code));
}

std::string describe_connection_error(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "socket or stream error";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "request too long";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "bad display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "no such screen";
        default:
            return "error " + std::to_string(code);
    }
}

Result<XcbDisplay> connect_display(const std::string& display) {
    XcbDisplay x;
    x.name = display.empty() ? "(DISPLAY)" : display;
    int screen_number = 0;
    x.connection.reset(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number));
    if (const int error = xcb_connection_has_error(x.connection.get()); error != 0) {
        return fail("cannot connect to X display " + x.name + ": " + describe_connection_error(error));
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(x.connection.get()));
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) return fail("X display " + x.name + " has no screen " + std::to_string(screen_number));
    x.screen = *roots.data;
    return x;
}

SigpipeBlock::SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec now{0, 0};
        sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tarnwick::platform
