#include "platform/service_host.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/panic.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace {

constexpr wchar_t service_name[] = L"tarnwick";
// How long the service control manager is told to wait for start-up and for the stop,
// between reports: longer than the service's own stop deadline, so that a stop that
// overruns ends as a panic of ours rather than the manager's verdict.
constexpr DWORD start_wait_hint_ms = 30'000;
constexpr DWORD stop_wait_hint_ms = 20'000;
// How long the process waits, once the service is reported stopped, for the body's own
// teardown before it ends anyway: the manager already counts the service as gone.
constexpr DWORD teardown_wait_ms = 5'000;

}  // namespace

struct ServiceHost::Impl {
    Body body;
    ServiceHost* host = nullptr;
    SERVICE_STATUS_HANDLE status_handle = nullptr;
    // Manual reset: once the stop is asked for (or the body woke itself), every wait ends.
    HANDLE stop_event = nullptr;
    // Set when the body has returned.
    HANDLE body_done = nullptr;
    std::mutex status_mutex;
    DWORD state = SERVICE_STOPPED;
    DWORD checkpoint = 0;

    void report(DWORD new_state) {
        std::lock_guard lock(status_mutex);
        // A stop already under way is not taken back by a late "running", and nothing
        // follows the final report.
        if (state == SERVICE_STOP_PENDING && new_state == SERVICE_RUNNING) return;
        if (state == SERVICE_STOPPED && status_handle_reported_stopped) return;
        checkpoint = new_state == state ? checkpoint + 1 : 0;
        state = new_state;
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = new_state;
        status.dwControlsAccepted = new_state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
        status.dwWin32ExitCode = NO_ERROR;
        const bool pending = new_state == SERVICE_START_PENDING || new_state == SERVICE_STOP_PENDING;
        status.dwCheckPoint = pending ? checkpoint + 1 : 0;
        status.dwWaitHint = new_state == SERVICE_START_PENDING ? start_wait_hint_ms
                            : new_state == SERVICE_STOP_PENDING ? stop_wait_hint_ms
                                                                : 0;
        if (!::SetServiceStatus(status_handle, &status)) {
            panic(win32_error_message("Failed to report the service's state to the service control manager"));
        }
        if (new_state == SERVICE_STOPPED) status_handle_reported_stopped = true;
    }
    bool status_handle_reported_stopped = false;

    // The dispatcher calls the service's entry without any context of ours, so the one
    // host of the process is found here; it is set for exactly the span of run().
    static inline std::atomic<Impl*> running{nullptr};

    static DWORD WINAPI on_control(DWORD control, DWORD, void*, void* context);
    static void WINAPI service_entry(DWORD, LPWSTR*);
};

// Runs on the dispatcher's own thread; only sets the event, which is safe from any thread.
DWORD WINAPI ServiceHost::Impl::on_control(DWORD control, DWORD, void*, void* context) {
    auto* impl = static_cast<Impl*>(context);
    switch (control) {
    case SERVICE_CONTROL_STOP:
        impl->report(SERVICE_STOP_PENDING);
        ::SetEvent(impl->stop_event);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service thread: the whole life of the service, from registration to the stopped
// report, after which the dispatcher returns on the main thread.
void WINAPI ServiceHost::Impl::service_entry(DWORD, LPWSTR*) {
    Impl* impl = running.load();
    impl->status_handle = ::RegisterServiceCtrlHandlerExW(service_name, on_control, impl);
    if (!impl->status_handle) panic(win32_error_message("Failed to register the service control handler"));
    impl->report(SERVICE_START_PENDING);
    impl->body(*impl->host);
    impl->report(SERVICE_STOPPED);
    ::SetEvent(impl->body_done);
}

ServiceHost::ServiceHost() : impl_(std::make_unique<Impl>()) {
    impl_->host = this;
    impl_->stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->body_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!impl_->stop_event || !impl_->body_done) panic(win32_error_message("Failed to set up the stop control"));
}

ServiceHost::~ServiceHost() {
    if (!impl_) return;
    ::CloseHandle(impl_->stop_event);
    ::CloseHandle(impl_->body_done);
}

Result<void> ServiceHost::run(Body body) {
    impl_->body = std::move(body);
    Impl* expected = nullptr;
    if (!Impl::running.compare_exchange_strong(expected, impl_.get())) return fail("A service host is already running");
    // StartServiceCtrlDispatcherW takes a writable name.
    wchar_t name[std::size(service_name)];
    std::copy(std::begin(service_name), std::end(service_name), name);
    SERVICE_TABLE_ENTRYW table[] = {{name, Impl::service_entry}, {nullptr, nullptr}};
    // Blocks for the service's whole life; fails at once (1063,
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when no service control manager started us.
    const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
    const DWORD error = dispatched ? NO_ERROR : ::GetLastError();
    if (dispatched && ::WaitForSingleObject(impl_->body_done, teardown_wait_ms) != WAIT_OBJECT_0) {
        // The service thread still uses the host: it is left to the process's end.
        (void)impl_.release();
        return {};
    }
    Impl::running.store(nullptr);
    if (!dispatched) return fail(win32_error_message("Failed to connect to the service control manager", error));
    return {};
}

void ServiceHost::wait_for_stop() {
    if (::WaitForSingleObject(impl_->stop_event, INFINITE) != WAIT_OBJECT_0) {
        panic(win32_error_message("Failed to wait for the stop control"));
    }
}

void ServiceHost::wake() { ::SetEvent(impl_->stop_event); }

void ServiceHost::report_running() { impl_->report(SERVICE_RUNNING); }
void ServiceHost::report_stopped() { impl_->report(SERVICE_STOPPED); }

}  // namespace tarnwick::platform
