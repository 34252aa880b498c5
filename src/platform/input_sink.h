#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "input/from_js_key.h"
#include "protocol/input_event.h"

namespace tarnwick::platform {

// The operating system's input simulation, one primitive per call. Every call returns
// false when the system did not take the input (nothing was injected).
class InputSink {
public:
    enum class WheelAxis { horizontal, vertical };

    virtual ~InputSink() = default;

    // Absolute move in the pixel space of the primary display; a position beyond its
    // edge lands on the edge.
    virtual bool move_pointer(std::uint32_t x, std::uint32_t y) = 0;
    virtual bool button(MouseButton button, Direction direction) = 0;
    // Whole wheel notches, never 0; positive scrolls down (vertical) or right (horizontal).
    virtual bool wheel(WheelAxis axis, std::int32_t notches) = 0;
    // Presses or releases `key` through the current keyboard layout. False when the
    // layout has no key for it: nothing is sent, and the key is not held.
    virtual bool key(const InjectedKey& key, Direction direction) = 0;
    // Hands what was injected so far to the system.
    virtual void flush() = 0;
};

}  // namespace tarnwick::platform
