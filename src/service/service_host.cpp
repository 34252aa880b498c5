#include "service/service_host.h"

#include "platform/stop_control.h"

namespace tarnwick {

void run_service_host() {
    platform::StopControl stop;
    stop.wait();
}

}  // namespace tarnwick
