#pragma once

// Window-manager hints for the connected-users window: a small panel that is always
// present but is no application of its own.

#include <cstdint>

#include "core/error.h"

namespace tarnwick::platform {

// Keeps a window that is not shown yet off the taskbar and the pager. `connection` is the
// UI toolkit's own connection to the display (an xcb_connection_t on X11), so that the
// hint reaches the server before the toolkit maps the window; `window` is its native id.
Result<void> keep_off_taskbar(void* connection, std::uintptr_t window);

// Whether the display closed the UI toolkit's connection (the server went away).
bool display_connection_broken(void* connection);

}  // namespace tarnwick::platform
