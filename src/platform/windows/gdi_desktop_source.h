#pragma once

#include <memory>

#include "core/error.h"
#include "platform/desktop_source.h"

namespace tarnwick::platform {

// The primary display read through GDI: a copy of the screen's device context each
// tick, compared row by row with the last one to tell whether anything changed. Works
// wherever there is a screen DC (remote sessions, virtual machines without a GPU, Wine),
// at the cost of reading the whole screen every tick.
Result<std::unique_ptr<DesktopSource>> open_gdi_desktop_source();

}  // namespace tarnwick::platform
