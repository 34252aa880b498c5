#pragma once

#include "core/error.h"

namespace tarnwick::platform {

// Makes sure a service may simulate the secure attention sequence (Ctrl+Alt+Del).
// Linux has no such policy: it succeeds without effect.
Result<void> check_sas_generation();

// Simulates Ctrl+Alt+Del for the console session; false where the system has no secure
// attention sequence to simulate (Linux), and the desktop is to get the key chord instead.
bool send_sas();

}  // namespace tarnwick::platform
