#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "platform/clipboard.h"

namespace tarnwick::platform {

// The Win32 clipboard's Unicode text. Opened with no owner window for each read or
// write: a window on the capture thread would keep SetThreadDesktop from following the
// input desktop. Text written is handed to the system whole, so other programs read it
// without this process.
Result<std::unique_ptr<Clipboard>> open_win32_clipboard(boost::asio::any_io_executor loop);

}  // namespace tarnwick::platform
