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
