#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop_source.h"

namespace tarnwick::platform {

// The root window of an X display: its image through MIT-SHM (plain GetImage where the
// server lacks it), read only when DAMAGE reports a change; the desktop size from RandR;
// the pointer shape from XFIXES, drawn into the image since X images never hold it.
// A lost connection fails the call and is reopened on a later one.
class X11DesktopSource final : public DesktopSource {
public:
    // `display` is a display name as DISPLAY holds it; empty means DISPLAY itself.
    static Result<std::unique_ptr<X11DesktopSource>> open(std::string display);

    ~X11DesktopSource() override;
    X11DesktopSource(const X11DesktopSource&) = delete;
    X11DesktopSource& operator=(const X11DesktopSource&) = delete;

    Result<DesktopFrame> next_frame() override;
    Result<PointerPosition> pointer_position() override;

    // How often the screen has been read, so that tests can see a still screen costs no read.
    std::uint64_t image_reads() const;

    struct State;

private:
    explicit X11DesktopSource(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::platform
