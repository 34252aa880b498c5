#pragma once

#include "platform/service_host.h"

namespace tarnwick {

// The service's body: composes the service and runs it until the host's stop request.
void run_service_host(platform::ServiceHost& host);

}  // namespace tarnwick
