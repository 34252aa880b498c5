#pragma once

#include <functional>
#include <memory>

#include "core/error.h"

namespace tarnwick::platform {

// The operating system's service manager as the service sees it: it runs the service's
// body, delivers the request to stop, and hears how the service is doing. Windows: the
// service control manager, whose dispatcher owns the calling thread while the body runs
// on the service thread; Linux: SIGTERM or SIGINT, and systemd's notifications when the
// agent runs as a notify-type unit. One per process.
class ServiceHost {
public:
    using Body = std::function<void(ServiceHost&)>;

    ServiceHost();
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Runs `body` as the service and returns once the service manager has been told that
    // the service stopped and the body has returned (Windows: or a few seconds after the
    // stopped report, when its teardown is stuck, since the manager counts the service as
    // gone then). Fails, before the body runs, when the process was not started by the
    // service manager it needs (Windows: a start from a console), with the system's error.
    Result<void> run(Body body);

    // Blocks until the service manager asks the service to stop, or wake() is called.
    void wait_for_stop();
    // Ends a wait_for_stop() from any thread, for a service that ended by itself.
    void wake();

    // Start-up is complete: the service serves.
    void report_running();
    // The service's orderly shutdown is complete (run() reports it when the body returns
    // without having done so).
    void report_stopped();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::platform
