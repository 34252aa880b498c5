#pragma once

// Window-manager hints for the connected-users window: a small panel that is always
// present but is no application of its own. Both calls belong on the UI toolkit's thread,
// with its application running.

#include <cstdint>

#include "core/error.h"

namespace tarnwick::platform {

// Keeps the toolkit's window `window` (its native id), not shown yet, off the taskbar and
// the pager. The hint goes through the toolkit's own connection to the display, so that
// it is there before the toolkit maps the window.
Result<void> keep_off_taskbar(std::uintptr_t window);

// Whether the display closed the UI toolkit's connection (the server went away).
bool toolkit_display_lost();

}  // namespace tarnwick::platform
