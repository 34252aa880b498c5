#pragma once

#include "core/error.h"

namespace tarnwick::platform {

// Makes sure a service may simulate the secure attention sequence (Ctrl+Alt+Del).
// Linux has no such policy: it succeeds without effect.
Result<void> check_sas_generation();

// Simulates Ctrl+Alt+Del for the console session. Linux has no secure attention
// sequence to simulate: nothing is sent, and a warning says so.
void send_sas();

}  // namespace tarnwick::platform
