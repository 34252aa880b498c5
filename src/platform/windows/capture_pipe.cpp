#include "platform/capture_pipe.h"

#include <windows.h>

#include <fmt/format.h>

namespace tarnwick::platform {
namespace {

// The capture process has no Windows build yet (desktop duplication, input, the
// connected-users window): a launch fails as it does when no one is at the console, and
// the IPC task's back-off retries it.
class UnavailableCaptureLauncher final : public CaptureProcessLauncher {
public:
    boost::asio::awaitable<Result<LaunchedCapture>> launch() override {
        const DWORD session = ::WTSGetActiveConsoleSessionId();
        if (session == 0xFFFFFFFF) co_return fail("Failed to get active console session id");
        co_return fail(fmt::format("Failed to start the capture process in console session {}: this build has no "
                                   "capture process for Windows",
                                   session));
    }
};

}  // namespace

std::unique_ptr<CaptureProcessLauncher> make_capture_process_launcher(boost::asio::any_io_executor,
                                                                      CaptureLaunchOptions) {
    return std::make_unique<UnavailableCaptureLauncher>();
}

Result<PipeStream> connect_to_service(const boost::asio::any_io_executor&) {
    return fail("This build has no capture process for Windows, so no pipe to the service");
}

}  // namespace tarnwick::platform
