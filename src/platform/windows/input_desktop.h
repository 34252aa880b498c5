#pragma once

#include <windows.h>

#include "core/error.h"

namespace tarnwick::platform {

// Makes the desktop that receives input (the user's, the secure desktop, a locked
// screen) the calling thread's, so that capture and injection reach what the user sees.
// Returns the desktop handle to close once the thread has left it; null when the thread
// was on that desktop already and could not be moved only because of it (Wine refuses
// the move for a process its service started, on the desktop it is on anyway).
Result<HDESK> switch_to_input_desktop();

}  // namespace tarnwick::platform
