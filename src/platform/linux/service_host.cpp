#include "platform/service_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/panic.h"

namespace tarnwick::platform {
namespace {

// The descriptor the stop signals' handler writes to. A signal handler gets no context,
// so this one value is process-wide; a ServiceHost exists at most once per process.
std::atomic<int> stop_event_fd{-1};

// Only async-signal-safe calls here. Whichever thread the signal lands on, the handler
// runs, so nothing depends on which threads block which signals.
void on_stop_signal(int) {
    const int saved_errno = errno;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_event_fd.load(std::memory_order_relaxed), &one, sizeof one);
    errno = saved_errno;
}

constexpr int stop_signals[] = {SIGTERM, SIGINT};

}  // namespace

struct ServiceHost::Impl {
    // Counts stop requests and wakes alike: either ends a wait.
    int event_fd = -1;
    struct sigaction previous[std::size(stop_signals)]{};
};

ServiceHost::ServiceHost() : impl_(std::make_unique<Impl>()) {
    impl_->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->event_fd < 0) panic("Failed to set up the stop control");
    int expected = -1;
    if (!stop_event_fd.compare_exchange_strong(expected, impl_->event_fd)) panic("A second service host was created");
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    // Other threads' blocking calls carry on rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
        if (::sigaction(stop_signals[i], &action, &impl_->previous[i]) != 0) panic("Failed to set up the stop control");
    }
}

ServiceHost::~ServiceHost() {
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) ::sigaction(stop_signals[i], &impl_->previous[i], nullptr);
    stop_event_fd.store(-1);
    ::close(impl_->event_fd);
}

// Linux has no dispatcher: the body runs on the calling thread, and a stopped service is
// simply a process that ends.
Result<void> ServiceHost::run(Body body) {
    body(*this);
    return {};
}

void ServiceHost::wait_for_stop() {
    pollfd fd{impl_->event_fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) panic("Failed to wait for the stop control");
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(impl_->event_fd, &count, sizeof count);
        return;
    }
}

void ServiceHost::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(impl_->event_fd, &one, sizeof one);
}

// sd_notify does nothing (and succeeds) outside systemd, so a foreground run needs no
// special case; a failure to reach systemd is not worth stopping the service for.
void ServiceHost::report_running() { sd_notify(0, "READY=1"); }
void ServiceHost::report_stopped() { sd_notify(0, "STOPPING=1"); }

}  // namespace tarnwick::platform
