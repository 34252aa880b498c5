/*
 * Encodes and decodes mouse and keyboard input as CBOR maps tagged by "type". A mouse event has a
 * second tag under "event", and the fields of that alternative sit beside x and y in the same map,
 * not in a nested one. Both directions therefore dispatch twice for the mouse, first on the kind
 * of input and then on the mouse event, and pass the same writer or field set along.
 */
#include "protocol/input_event.h"

#include <array>

#include "core/try.h"
#include "protocol/cbor_fields.h"
#include "protocol/variant_tags.h"

namespace tarnwick {
namespace {

// Position stands for the enumerator's value when writing and when reading. The assertions below
// compare only the lengths, so swapping two strings would still compile and change their meaning.
constexpr std::array<std::string_view, 5> button_names{"left", "middle", "right", "back", "forward"};
constexpr std::array<std::string_view, 2> direction_names{"down", "up"};
static_assert(button_names.size() == static_cast<std::size_t>(MouseButton::Forward) + 1);
static_assert(direction_names.size() == static_cast<std::size_t>(Direction::Up) + 1);

using cbor::Tag;
constexpr auto input_tags = cbor::variant_tags<decltype(InputEvent::value)>(Tag<InputEvent::Mouse>{"mouse"},
                                                                            Tag<InputEvent::Keyboard>{"keyboard"});
constexpr auto mouse_event_tags = cbor::variant_tags<decltype(MouseEventType::value)>(
    Tag<MouseEventType::Move>{"move"}, Tag<MouseEventType::Button>{"button"}, Tag<MouseEventType::Scroll>{"scroll"});

// The fields that follow "event" in a mouse event's map.
void write(cbor::Writer&, const MouseEventType::Move&) {}

// Adds its pairs to the map that the mouse overload has already opened, so it writes no header of
// its own.
void write(cbor::Writer& w, const MouseEventType::Button& e) {
    w.key("button");
    w.text(to_string(e.button));
    w.key("direction");
    w.text(to_string(e.direction));
}

void write(cbor::Writer& w, const MouseEventType::Scroll& e) {
    w.key("horizontal");
    // Scroll amounts are signed and may be negative, whereas the mouse position is written as
    // unsigned.
    w.signed_int(e.horizontal);
    w.key("vertical");
    w.signed_int(e.vertical);
}

// A move has nothing beyond x and y, which the caller reads. The overload still has to exist,
// because the visit must compile for every alternative.
Result<void> read(cbor::Fields&, MouseEventType::Move&) { return {}; }

Result<void> read(cbor::Fields& fields, MouseEventType::Button& e) {
    TARNWICK_TRY(button_value, fields.required("button"));
    TARNWICK_TRY(button, cbor::to_enum<MouseButton>(*button_value, button_names));
    TARNWICK_TRY(direction_value, fields.required("direction"));
    TARNWICK_TRY(direction, cbor::to_enum<Direction>(*direction_value, direction_names));
    // Both names are resolved first, so an unknown one leaves e unchanged.
    e = MouseEventType::Button{button, direction};
    return {};
}

Result<void> read(cbor::Fields& fields, MouseEventType::Scroll& e) {
    TARNWICK_TRY(h_value, fields.required("horizontal"));
    TARNWICK_TRY(h, cbor::to_i32(*h_value));
    TARNWICK_TRY(v_value, fields.required("vertical"));
    TARNWICK_TRY(v, cbor::to_i32(*v_value));
    e = MouseEventType::Scroll{h, v};
    return {};
}

// Keyboard events as a definite map, mouse events as an indefinite-length one.
void write(cbor::Writer& w, std::string_view tag, const KeyboardEvent& e) {
    cbor::tagged_map(w, 3, tag);
    w.key("key");
    w.text(e.key);
    w.key("direction");
    w.text(to_string(e.direction));
}

void write(cbor::Writer& w, std::string_view tag, const InputEvent::Mouse& e) {
    // The number of pairs depends on the event: 4 for a move (type, x, y, event) and 6 for a
    // button or scroll. An indefinite map needs no count in advance, but it has to be closed after
    // the last pair.
    w.indefinite_map();
    w.key("type");
    w.text(tag);
    w.key("x");
    w.unsigned_int(e.x);
    w.key("y");
    w.unsigned_int(e.y);
    w.key("event");
    w.text(mouse_event_tags.of(e.event.value));
    std::visit([&](const auto& event) { write(w, event); }, e.event.value);
    w.end_indefinite();
}

Result<void> read(cbor::Fields& fields, KeyboardEvent& e) {
    TARNWICK_TRY(key_value, fields.required("key"));
    TARNWICK_TRY(key, cbor::take_text(*key_value));
    TARNWICK_TRY(direction_value, fields.required("direction"));
    TARNWICK_TRY(direction, cbor::to_enum<Direction>(*direction_value, direction_names));
    e = KeyboardEvent{std::move(key), direction};
    return {};
}

Result<void> read(cbor::Fields& fields, InputEvent::Mouse& e) {
    TARNWICK_TRY(x_value, fields.required("x"));
    TARNWICK_TRY(x, cbor::to_u32(*x_value));
    TARNWICK_TRY(y_value, fields.required("y"));
    TARNWICK_TRY(y, cbor::to_u32(*y_value));
    TARNWICK_TRY(tag_value, fields.required("event"));
    // The second tag gives the index of the alternative to build, so "scroll" is 2 and yields an
    // empty Scroll for the next step to fill.
    TARNWICK_TRY(tag, cbor::to_enum<std::size_t>(*tag_value, mouse_event_tags.names));
    MouseEventType event{cbor::make_alternative<decltype(MouseEventType::value)>(tag)};
    // The outer field set is passed on because the event's own keys are stored beside x and y. A
    // failure here returns before e is assigned.
    TARNWICK_CHECK(std::visit([&](auto& alternative) { return read(fields, alternative); }, event.value));
    e = InputEvent::Mouse{x, y, std::move(event)};
    return {};
}

}  // namespace

// The index is unchecked, so the value has to be a declared enumerator.
std::string_view to_string(MouseButton button) { return button_names[static_cast<std::size_t>(button)]; }
std::string_view to_string(Direction direction) { return direction_names[static_cast<std::size_t>(direction)]; }

void InputEvent::encode(cbor::Writer& w) const {
    // Only the outer tag is looked up here; the mouse overload finds the inner one itself.
    std::visit([&](const auto& e) { write(w, input_tags.of(value), e); }, value);
}

Result<InputEvent> InputEvent::from_cbor(cbor::Value& value) {
    // The callback is generic, so the payload's type selects the keyboard or the mouse reader at
    // compile time.
    return cbor::decode_internally_tagged<InputEvent>(value, input_tags, "internally tagged enum InputEvent",
                                                      [](cbor::Fields& fields, auto& e) { return read(fields, e); });
}

}  // namespace tarnwick
