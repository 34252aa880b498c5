#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// Turns a remote user's input events into local input. Wheel deltas accumulate per axis
// into whole notches; keys and buttons a client pressed are held until any client
// releases them, the client leaves (release_all_held_by) or the injector is destroyed, so
// that a vanished client never leaves a stuck modifier or button behind.
// Used by one thread only.
class InputInjector {
public:
    using ClientId = std::uint64_t;

    explicit InputInjector(std::unique_ptr<InputSink> sink);
    // Releases every key and button still held.
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Injects one event from `client`. Failures are dropped: an unknown key name, a key
    // the layout lacks or input the system refused sends nothing and reports nothing.
    void handle_input(ClientId client, const InputEvent& event);

    // Releases what `client` holds and no other client holds too. For a client that
    // has left (absent from the current session list).
    void release_all_held_by(ClientId client);
    // release_all_held_by for every holder not among `present` (the session list's ids).
    void release_all_held_by_absent(std::span<const ClientId> present);

private:
    struct HeldKey {
        InjectedKey key;
        std::vector<ClientId> holders;
    };

    void handle_mouse(ClientId client, const InputEvent::Mouse& mouse);
    void handle_key(ClientId client, const KeyboardEvent& event);
    void scroll(InputSink::WheelAxis axis, std::int32_t& accumulator, std::int32_t delta);

    std::unique_ptr<InputSink> sink_;
    std::int32_t horizontal_ = 0;
    std::int32_t vertical_ = 0;
    std::vector<HeldKey> held_keys_;
    // Holders per MouseButton, indexed by its value.
    std::vector<ClientId> held_buttons_[5];
};

// The input simulation of the desktop this process runs in (Linux: XTEST on the X
// display named by `display`, empty meaning DISPLAY). Fails when it cannot be opened.
Result<std::unique_ptr<InputSink>> open_input_sink(std::string display = {});

// An injector on open_input_sink(display).
Result<std::unique_ptr<InputInjector>> open_input_injector(std::string display = {});

}  // namespace tarnwick::platform
