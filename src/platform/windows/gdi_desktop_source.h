#pragma once

#include <windows.h>

#include <memory>
#include <optional>

#include "core/error.h"
#include "platform/desktop_source.h"

namespace tarnwick::platform {

// The primary display read through GDI: a copy of the screen's device context each
// tick, compared row by row with the last one to tell whether anything changed. Works
// wherever there is a screen DC (remote sessions, virtual machines without a GPU, Wine),
// at the cost of reading the whole screen every tick.
Result<std::unique_ptr<DesktopSource>> open_gdi_desktop_source();

// A cursor's image in the layout the shape conversion reads: colour when it has alpha,
// masked colour when its colour comes with an AND mask only, monochrome (AND mask above
// XOR mask) when it has no colour at all. Nothing when the system will not hand out its
// bitmaps (Wine refuses them for another process's cursor).
std::optional<PointerShape> read_pointer_shape(HCURSOR cursor);

}  // namespace tarnwick::platform
