#pragma once

namespace tarnwick::platform {

// Tells the service manager how the service is doing. On Linux, systemd hears it
// through sd_notify when the agent runs as a notify-type unit; otherwise nothing is sent.
void report_service_running();
void report_service_stopped();

}  // namespace tarnwick::platform
