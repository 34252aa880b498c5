#pragma once

namespace tarnwick::platform {

// The operating system's request that the service stop: the service control
// manager's stop control on Windows, SIGTERM or SIGINT on Linux.
class StopControl {
public:
    // Must be created before the process starts other threads, so that the stop
    // request reaches this object and no other thread.
    StopControl();
    ~StopControl();
    StopControl(const StopControl&) = delete;
    StopControl& operator=(const StopControl&) = delete;

    // Blocks until a stop is requested or wake() is called.
    void wait();
    // Ends a wait() from any thread, for a service that ended by itself.
    void wake();

private:
    int signal_fd_ = -1;
    int wake_fd_ = -1;
};

}  // namespace tarnwick::platform
