#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "protocol/cbor_value.h"
#include "protocol/cbor_writer.h"

namespace tarnwick {

enum class MouseButton : std::uint8_t { Left, Middle, Right, Back, Forward };
enum class Direction : std::uint8_t { Down, Up };

std::string_view to_string(MouseButton button);  // "left", …
std::string_view to_string(Direction direction);  // "down", "up"

// What a mouse event does; every mouse event also carries the pointer position.
struct MouseEventType {
    struct Move {
        friend bool operator==(const Move&, const Move&) = default;
    };
    struct Button {
        MouseButton button;
        Direction direction;
        friend bool operator==(const Button&, const Button&) = default;
    };
    // Wheel deltas in 1/120 of a notch; positive vertical is down, positive horizontal right.
    struct Scroll {
        std::int32_t horizontal;
        std::int32_t vertical;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    std::variant<Move, Button, Scroll> value;
    friend bool operator==(const MouseEventType&, const MouseEventType&) = default;
};

// A browser key name (the DOM "code", such as "KeyA") and whether it goes down or up.
struct KeyboardEvent {
    std::string key;
    Direction direction;
    friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

struct InputEvent {
    // Pointer position in pixels of the primary display, origin top-left.
    struct Mouse {
        std::uint32_t x;
        std::uint32_t y;
        MouseEventType event;
        friend bool operator==(const Mouse&, const Mouse&) = default;
    };
    using Keyboard = KeyboardEvent;

    std::variant<Mouse, Keyboard> value;

    // Keyboard events as a definite map, mouse events as an indefinite-length map.
    void encode(cbor::Writer& w) const;
    static Result<InputEvent> from_cbor(cbor::Value& value);

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

}  // namespace tarnwick
