#pragma once

#include <memory>

#include "core/error.h"

namespace tarnwick::platform {

// What the thread that runs the capture process needs from the operating system while
// it captures, held for as long as this lives. On Windows: the desktop that receives
// input as the thread's desktop, COM, per-monitor DPI awareness (so that pixel positions
// are the screen's own) and the display kept on. An X desktop needs none of these.
class CaptureThreadScope {
public:
    // On the capture thread, before anything else of the capture process. A failure is
    // fatal to the capture process.
    static Result<CaptureThreadScope> enter();

    CaptureThreadScope(CaptureThreadScope&&) noexcept;
    CaptureThreadScope& operator=(CaptureThreadScope&&) noexcept;
    ~CaptureThreadScope();

    struct State;

private:
    explicit CaptureThreadScope(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::platform
