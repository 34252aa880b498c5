#pragma once

#include <memory>

#include "core/error.h"
#include "platform/input_sink.h"

namespace tarnwick::platform {

// Input through SendInput into the desktop that receives input, from the capture thread.
Result<std::unique_ptr<InputSink>> open_sendinput_sink();

}  // namespace tarnwick::platform
