#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "platform/clipboard.h"

namespace tarnwick::platform {

// The CLIPBOARD selection of the X display named by `display`, empty meaning DISPLAY;
// tests name a private display.
Result<std::unique_ptr<Clipboard>> open_x11_clipboard(boost::asio::any_io_executor loop, std::string display);

}  // namespace tarnwick::platform
