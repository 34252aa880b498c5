#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop_source.h"

namespace tarnwick::platform {

struct ChosenDesktopSource {
    std::unique_ptr<DesktopSource> source;
    // Which source this is and why, for the log.
    std::string description;
};

// The best way this machine offers to read the console desktop.
Result<ChosenDesktopSource> open_windows_desktop_source();

}  // namespace tarnwick::platform
