#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "platform/clipboard.h"
#include "platform/console_session_watch.h"
#include "platform/desktop_source.h"
#include "platform/input_sink.h"

namespace tarnwick::platform {

// Everything the capture process uses of the desktop of its session, from one kind of
// desktop, so that choosing the kind (an X server today; others beside it) happens once.
// Each part opens on its own: a part that fails leaves the others usable.
class DesktopEnvironment {
public:
    virtual ~DesktopEnvironment() = default;

    // The screen and the pointer. Fails when the desktop cannot be read at all.
    virtual Result<std::unique_ptr<DesktopSource>> open_desktop_source() = 0;
    // Input simulation into the desktop.
    virtual Result<std::unique_ptr<InputSink>> open_input_sink() = 0;
    // The desktop's clipboard, served from `loop`, the capture loop's executor.
    virtual Result<std::unique_ptr<Clipboard>> open_clipboard(boost::asio::any_io_executor loop) = 0;
    // Tells when this process's session is no longer the console's.
    virtual std::unique_ptr<ConsoleSessionWatch> watch_session() = 0;
};

// The desktop of the session this process runs in. Fails when no kind of desktop this
// build serves is there.
Result<std::unique_ptr<DesktopEnvironment>> open_desktop_environment();

}  // namespace tarnwick::platform
