#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "input/from_js_key.h"
#include "platform/input_sink.h"
#include "protocol/input_event.h"

namespace tarnwick {

// Turns a remote user's input events into local input. Wheel deltas accumulate per axis
// into whole notches; keys and buttons a client pressed are held until any client
// releases them, the client leaves (release_all_held_by) or the injector is destroyed, so
// that a vanished client never leaves a stuck modifier or button behind.
// Used by one thread only.
class InputInjector {
public:
    using ClientId = std::uint64_t;

    explicit InputInjector(std::unique_ptr<platform::InputSink> sink);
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
    void scroll(platform::InputSink::WheelAxis axis, std::int32_t& accumulator, std::int32_t delta);

    std::unique_ptr<platform::InputSink> sink_;
    std::int32_t horizontal_ = 0;
    std::int32_t vertical_ = 0;
    std::vector<HeldKey> held_keys_;
    // Holders per MouseButton, indexed by its value.
    std::vector<ClientId> held_buttons_[5];
};

}  // namespace tarnwick
