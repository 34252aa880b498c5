#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "webrtc/gst_handles.h"

namespace tarnwick::webrtc {

// One GLib main loop on a thread of its own, with its own main context: where the
// server's GStreamer objects are built, configured and torn down, and where bus watches
// and timers run. Work from elsewhere is handed over with invoke(); it never blocks the
// caller.
class GlibLoop {
public:
    GlibLoop();
    ~GlibLoop();
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    // Runs `work` on the loop's thread, soon (at once when called from that thread).
    void invoke(std::function<void()> work);
    // Calls `work` on the loop's thread after `delay_ms`; destroying the result first
    // cancels it.
    SourcePtr schedule(unsigned delay_ms, std::function<void()> work);
    // Calls `step` on the loop's thread every `interval_ms` until it returns true.
    void poll(unsigned interval_ms, std::function<bool()> step);
    // Attaches `source` to this loop's context.
    void attach(GSource* source);
    bool on_loop_thread() const;

private:
    struct Core {
        MainContextPtr context{g_main_context_new()};
        MainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
    };
    // Shared with the thread, which may outlive this object when the last owner lets go
    // of it from inside the loop.
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace tarnwick::webrtc
