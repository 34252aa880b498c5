#pragma once

namespace tarnwick {

// Runs the service in the foreground until the platform's stop control arrives.
void run_service_host();

}  // namespace tarnwick
