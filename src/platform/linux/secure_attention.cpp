#include "platform/secure_attention.h"

#include "core/logging.h"

namespace tarnwick::platform {

Result<void> check_sas_generation() { return {}; }

void send_sas() {
    logging::logger("tarnwick::platform")->warn("Ctrl-Alt-Del has no equivalent on X11: nothing was sent");
}

}  // namespace tarnwick::platform
