#include "platform/secure_attention.h"

namespace tarnwick::platform {

Result<void> check_sas_generation() { return {}; }

void send_sas() {}

}  // namespace tarnwick::platform
