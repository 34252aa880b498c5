#include "platform/desktop_environment.h"

#include <string>
#include <utility>

#include "core/logging.h"
#include "platform/windows/console_session_watch.h"
#include "platform/windows/sendinput_sink.h"
#include "platform/windows/win32_clipboard.h"
#include "platform/windows/windows_desktop_source.h"

namespace tarnwick::platform {
namespace {

// The interactive desktop of the session this process runs in, which the capture thread
// is attached to.
class WindowsDesktopEnvironment final : public DesktopEnvironment {
public:
    Result<std::unique_ptr<DesktopSource>> open_desktop_source() override {
        auto chosen = open_windows_desktop_source();
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        // Every new capturer opens a source: said once, and again only if the choice changes.
        if (chosen->description != logged_choice_) {
            logging::logger("tarnwick::capture")->info("Capturing through {}", chosen->description);
            logged_choice_ = chosen->description;
        }
        return std::move(chosen->source);
    }

    Result<std::unique_ptr<InputSink>> open_input_sink() override { return open_sendinput_sink(); }

    Result<std::unique_ptr<Clipboard>> open_clipboard(boost::asio::any_io_executor loop) override {
        return open_win32_clipboard(std::move(loop));
    }

    std::unique_ptr<ConsoleSessionWatch> watch_session() override { return watch_console_session(); }

private:
    std::string logged_choice_;
};

}  // namespace

Result<std::unique_ptr<DesktopEnvironment>> open_desktop_environment() {
    return std::make_unique<WindowsDesktopEnvironment>();
}

}  // namespace tarnwick::platform
