#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/input_sink.h"

namespace tarnwick::platform {

// XTEST on the X display named by `display`, empty meaning DISPLAY; tests name a private
// display.
Result<std::unique_ptr<InputSink>> open_x11_input_sink(std::string display);

}  // namespace tarnwick::platform
