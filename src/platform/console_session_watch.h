#pragma once

#include <memory>

namespace tarnwick::platform {

// Watches, from the capture process, for the console session it was started in to end:
// another session became the active one, or its display went away.
class ConsoleSessionWatch {
public:
    virtual ~ConsoleSessionWatch() = default;
    virtual bool changed() = 0;
};

}  // namespace tarnwick::platform
