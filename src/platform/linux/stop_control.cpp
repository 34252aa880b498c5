/*
 * Lets a thread sleep until SIGTERM or SIGINT arrives or wake() is called. The constructor turns
 * signals and wake requests into two descriptors, wait() polls both, and the destructor closes
 * them and unblocks the signals. Construct it before starting other threads: one that still has
 * the signals unblocked could take them with their default action, which ends the process.
 */
#include "platform/stop_control.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "core/panic.h"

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

// The signals are blocked and read from a descriptor, so no handler runs on an
// arbitrary thread, and threads started later inherit the mask.
StopControl::StopControl() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || wake_fd_ < 0) panic("Failed to set up the stop control");
}

StopControl::~StopControl() {
    ::close(signal_fd_);
    ::close(wake_fd_);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopControl::wait() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) panic("Failed to wait for the stop control");
        // Reading takes one pending signal off the descriptor, so it does not end a later wait()
        // too. The wake counter is not read, so after wake() later waits return at once.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            [[maybe_unused]] const auto n = ::read(signal_fd_, &info, sizeof info);
        }
        return;
    }
}

void StopControl::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace tarnwick::platform
