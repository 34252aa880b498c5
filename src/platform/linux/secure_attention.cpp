#include "platform/secure_attention.h"

namespace tarnwick::platform {

Result<void> check_sas_generation() { return {}; }

// A desktop session on X11 takes Ctrl+Alt+Del as the keys themselves, which only the
// capture process can press.
bool send_sas() { return false; }

}  // namespace tarnwick::platform
