#pragma once

// Owning handles for XCB connections and replies and for the shared memory segments
// MIT-SHM reads images into; what every XCB client here shares.

#include <signal.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tarnwick::platform {

struct XcbFree {
    void operator()(void* reply) const { std::free(reply); }
};

// A reply or error XCB allocated for the caller.
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;
using XcbError = XcbReply<xcb_generic_error_t>;

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// The text for xcb_connection_has_error's code.
std::string describe_connection_error(int code);

// A connection to the X display `display` names (empty: DISPLAY) and its screen.
struct XcbDisplay {
    XcbConnection connection;
    xcb_screen_t screen{};
    // For messages: the display name, or "(DISPLAY)".
    std::string name;
};
Result<XcbDisplay> connect_display(const std::string& display);

// Logs that the connection `what` (e.g. "input") to `display` was lost, with XCB's code.
void report_lost_connection(const std::string& display, std::string_view what, int code);

enum class XcbReconnect { connected, reconnected, unreachable };

// How the X clients that must outlive a restart of the server get their connection back:
// at each use, a connection that went bad is reported once, `on_lost()` drops what only
// that connection knew, and `state` (which holds it as `connection`) is replaced by a
// fresh one from `open(display)`, tried again at every use while the display is away.
// What the use that found the connection lost was about to send is lost with it.
template <typename State, typename Open, typename Lost>
XcbReconnect keep_connected(State& state, const std::string& display, std::string_view what, Open&& open,
                            Lost&& on_lost) {
    if (state.connection && xcb_connection_has_error(state.connection.get()) == 0) return XcbReconnect::connected;
    if (state.connection) {
        report_lost_connection(display, what, xcb_connection_has_error(state.connection.get()));
        on_lost();
        state = State{};
    }
    auto reopened = open(display);
    if (!reopened) return XcbReconnect::unreachable;
    state = std::move(*reopened);
    return XcbReconnect::reconnected;
}

// libxcb writes with writev: a server that goes away between its check for a hang-up and
// a write would raise SIGPIPE, whose default ends the process. Held for a call, this keeps
// the signal blocked and swallows one raised meanwhile, so the failure is just an error.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t previous_;
    bool was_pending_ = false;
};

// A System V shared memory segment mapped into this process. It is marked for removal
// as soon as it is mapped, so the system frees it when the last process (this one or
// the X server) lets go of it, however this process ends.
class ShmSegment {
public:
    static Result<ShmSegment> create(std::size_t size);

    ShmSegment(ShmSegment&& other) noexcept
        : id_(std::exchange(other.id_, -1)), data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    ShmSegment& operator=(ShmSegment&& other) noexcept {
        if (this != &other) {
            release();
            id_ = std::exchange(other.id_, -1);
            data_ = std::exchange(other.data_, nullptr);
            size_ = other.size_;
        }
        return *this;
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    ~ShmSegment() { release(); }

    int id() const { return id_; }
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    ShmSegment(int id, std::uint8_t* data, std::size_t size) : id_(id), data_(data), size_(size) {}
    void release();

    int id_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tarnwick::platform
