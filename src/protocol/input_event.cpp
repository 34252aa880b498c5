#include "protocol/input_event.h"

#include <array>

#include "core/try.h"
#include "protocol/cbor_fields.h"

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 5> button_names{"left", "middle", "right", "back", "forward"};
constexpr std::array<std::string_view, 2> direction_names{"down", "up"};
constexpr std::array<std::string_view, 2> input_tags{"mouse", "keyboard"};
constexpr std::array<std::string_view, 3> mouse_event_tags{"move", "button", "scroll"};


Result<MouseEventType> decode_mouse_event_type(cbor::Fields& fields) {
    TARNWICK_TRY(tag_value, fields.required("event"));
    TARNWICK_TRY(tag, cbor::to_enum<std::size_t>(*tag_value, mouse_event_tags));
    switch (tag) {
        case 0: return MouseEventType{MouseEventType::Move{}};
        case 1: {
            TARNWICK_TRY(button_value, fields.required("button"));
            TARNWICK_TRY(button, cbor::to_enum<MouseButton>(*button_value, button_names));
            TARNWICK_TRY(direction_value, fields.required("direction"));
            TARNWICK_TRY(direction, cbor::to_enum<Direction>(*direction_value, direction_names));
            return MouseEventType{MouseEventType::Button{button, direction}};
        }
        default: {
            TARNWICK_TRY(h_value, fields.required("horizontal"));
            TARNWICK_TRY(h, cbor::to_i32(*h_value));
            TARNWICK_TRY(v_value, fields.required("vertical"));
            TARNWICK_TRY(v, cbor::to_i32(*v_value));
            return MouseEventType{MouseEventType::Scroll{h, v}};
        }
    }
}

}  // namespace

std::string_view to_string(MouseButton button) { return button_names[static_cast<std::size_t>(button)]; }
std::string_view to_string(Direction direction) { return direction_names[static_cast<std::size_t>(direction)]; }

void InputEvent::encode(cbor::Writer& w) const {
    if (const auto* keyboard = std::get_if<Keyboard>(&value)) {
        w.map_header(3);
        w.key("type");
        w.text("keyboard");
        w.key("key");
        w.text(keyboard->key);
        w.key("direction");
        w.text(to_string(keyboard->direction));
        return;
    }
    const auto& mouse = std::get<Mouse>(value);
    w.indefinite_map();
    w.key("type");
    w.text("mouse");
    w.key("x");
    w.unsigned_int(mouse.x);
    w.key("y");
    w.unsigned_int(mouse.y);
    w.key("event");
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MouseEventType::Move>) {
                w.text("move");
            } else if constexpr (std::is_same_v<T, MouseEventType::Button>) {
                w.text("button");
                w.key("button");
                w.text(to_string(e.button));
                w.key("direction");
                w.text(to_string(e.direction));
            } else {
                w.text("scroll");
                w.key("horizontal");
                w.signed_int(e.horizontal);
                w.key("vertical");
                w.signed_int(e.vertical);
            }
        },
        mouse.event.value);
    w.end_indefinite();
}

Result<InputEvent> InputEvent::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(fields, cbor::Fields::of(value, "internally tagged enum InputEvent"));
    TARNWICK_TRY(tag_value, fields.required("type"));
    TARNWICK_TRY(tag, cbor::to_enum<std::size_t>(*tag_value, input_tags));
    if (tag == 1) {
        TARNWICK_TRY(key_value, fields.required("key"));
        TARNWICK_TRY(key, cbor::take_text(*key_value));
        TARNWICK_TRY(direction_value, fields.required("direction"));
        TARNWICK_TRY(direction, cbor::to_enum<Direction>(*direction_value, direction_names));
        return InputEvent{KeyboardEvent{std::move(key), direction}};
    }
    TARNWICK_TRY(x_value, fields.required("x"));
    TARNWICK_TRY(x, cbor::to_u32(*x_value));
    TARNWICK_TRY(y_value, fields.required("y"));
    TARNWICK_TRY(y, cbor::to_u32(*y_value));
    TARNWICK_TRY(event, decode_mouse_event_type(fields));
    return InputEvent{Mouse{x, y, std::move(event)}};
}

}  // namespace tarnwick
