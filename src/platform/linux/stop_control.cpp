#include "platform/stop_control.h"

#include <csignal>
#include <pthread.h>

namespace tarnwick::platform {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

// The signals are blocked and collected synchronously, so no handler runs on an
// arbitrary thread and threads started later inherit the mask.
StopControl::StopControl() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopControl::~StopControl() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopControl::wait() {
    const sigset_t set = stop_signals();
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
}

}  // namespace tarnwick::platform
