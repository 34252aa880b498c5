#include "platform/service_status.h"

#include <systemd/sd-daemon.h>

namespace tarnwick::platform {

// sd_notify does nothing (and succeeds) outside systemd, so a foreground run needs no
// special case; a failure to reach systemd is not worth stopping the service for.
void report_service_running() { sd_notify(0, "READY=1"); }
void report_service_stopped() { sd_notify(0, "STOPPING=1"); }

}  // namespace tarnwick::platform
