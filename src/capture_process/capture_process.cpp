#include "capture_process/capture_process.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "capture/capture_loop.h"
#include "core/logging.h"
#include "platform/desktop_environment.h"
#include "capture_process/popup_factory.h"

namespace tarnwick {
namespace asio = boost::asio;

namespace {

// Without input or the clipboard the desktop is still worth seeing: a part that fails
// to open is logged and left out, and capture goes on.
template <typename Part>
std::unique_ptr<Part> optional_part(Result<std::unique_ptr<Part>> opened, const char* without_it) {
    if (opened) return std::move(*opened);
    logging::logger("tarnwick::capture")->error("{}: {}", without_it, opened.error().to_string());
    return nullptr;
}

}  // namespace

asio::awaitable<Result<void>> capture_main() {
    auto log = logging::logger("tarnwick::capture");
    const auto executor = co_await asio::this_coro::executor;
    auto environment = platform::open_desktop_environment();
    if (!environment) {
        log->error("Capture failed: {}", environment.error().to_string());
        co_return std::unexpected(std::move(environment.error()));
    }
    std::shared_ptr<platform::DesktopEnvironment> desktop = std::move(*environment);
    // Without the window the remote users are still served: capture goes on.
    std::unique_ptr<capture::ConnectedUsersPopup> popup;
    if (auto started = start_connected_users_popup(executor)) {
        popup = std::move(*started);
    } else {
        log->warn("Running without the connected-users window: {}", started.error().to_string());
    }
    auto pipe = platform::connect_to_service(executor);
    if (!pipe) {
        log->error("Capture failed: {}", pipe.error().to_string());
        if (popup) popup->stop();
        co_return std::unexpected(std::move(pipe.error()));
    }
    log->info("Connected to capture process");
    std::unique_ptr<InputInjector> input;
    if (auto sink = optional_part(desktop->open_input_sink(), "Failed to open input injection, client input is dropped")) {
        input = std::make_unique<InputInjector>(std::move(sink));
    }
    capture::CaptureLoopParts parts{
        .make_capturer =
            [desktop](const EncoderSettings& settings) -> Result<std::unique_ptr<capture::Capturer>> {
                auto source = desktop->open_desktop_source();
                if (!source) return std::unexpected(std::move(source.error()));
                return capture::Capturer::create(std::move(*source), settings);
            },
        .input = std::move(input),
        .clipboard = optional_part(desktop->open_clipboard(executor),
                                   "Failed to open the clipboard, clipboard requests are dropped"),
        .popup = std::move(popup),
        .session_watch = desktop->watch_session(),
    };
    auto ended = co_await capture::run_capture_loop(std::move(*pipe), std::move(parts));
    if (!ended) {
        log->error("Capture failed: {}", ended.error().to_string());
        co_return std::unexpected(std::move(ended.error()));
    }
    if (*ended == capture::LoopEnd::session_changed) {
        // The service starts a new capture process in whichever session is active now.
        // Ends at once, as _exit does: no exit handlers or static destructors run.
        std::_Exit(0);
    }
    co_return Result<void>{};
}

}  // namespace tarnwick
