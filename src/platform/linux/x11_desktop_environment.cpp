#include "platform/desktop_environment.h"

#include <string>
#include <utility>

#include "platform/linux/console_session.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_desktop_source.h"
#include "platform/linux/x11_input_sink.h"

namespace tarnwick::platform {
namespace {

// The X display the service started this process on, named by DISPLAY (and reached
// with XAUTHORITY).
class X11DesktopEnvironment final : public DesktopEnvironment {
public:
    Result<std::unique_ptr<DesktopSource>> open_desktop_source() override {
        auto opened = X11DesktopSource::open(display_);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return std::unique_ptr<DesktopSource>(std::move(*opened));
    }

    Result<std::unique_ptr<InputSink>> open_input_sink() override { return open_x11_input_sink(display_); }

    Result<std::unique_ptr<Clipboard>> open_clipboard(boost::asio::any_io_executor loop) override {
        return open_x11_clipboard(std::move(loop), display_);
    }

    std::unique_ptr<ConsoleSessionWatch> watch_session() override { return watch_console_session(); }

private:
    // Empty: whatever DISPLAY names when a part is opened.
    std::string display_;
};

}  // namespace

Result<std::unique_ptr<DesktopEnvironment>> open_desktop_environment() {
    return std::make_unique<X11DesktopEnvironment>();
}

}  // namespace tarnwick::platform
