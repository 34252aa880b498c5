/*
 * Pins the CBOR form of ClientEvent and InputEvent in both directions, and which permission set
 * lets an event through. Small builders make the expected values, tables pair them with octets or
 * with hand-built items, and loops run the rows under their names. Encoding is compared with
 * octets spelled out by hand, while decoding is fed maps in orders and shapes that the encoding
 * table doesn't contain. Refused input goes through InputEvent's decoder first and ClientEvent's
 * second, since the two report the same failure differently. The last two tests cover permission
 * names and the set that holds them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cbor_test_support.h"
#include "protocol/cbor_value.h"
#include "protocol/client_event.h"
#include "protocol/infallible_serializable.h"
#include "protocol/input_event.h"

namespace tarnwick {
namespace {

using test::Bytes;
using test::cat;
using test::Entry;
using test::hex;
using test::Item;
using test::txt;
using ::testing::HasSubstr;

// Compared for equality in the reject test, not as a substring, so ClientEvent must not add the
// inner reason that InputEvent gives for the same octets.
constexpr const char* untagged_error = "data did not match any variant of untagged enum ClientEvent";

// The other mouse builders end here. Coordinates are unsigned 32-bit, which lets a row use
// 4294967295, the largest value the decoder takes.
InputEvent mouse(std::uint32_t x, std::uint32_t y, MouseEventType event) {
    return InputEvent{InputEvent::Mouse{x, y, event}};
}
// The button and direction sit inside the event here, but on the wire they are flattened into the
// same map as x and y, after the `event` entry.
InputEvent button(std::uint32_t x, std::uint32_t y, MouseButton b, Direction d) {
    return mouse(x, y, MouseEventType{MouseEventType::Button{b, d}});
}
// Deltas are signed, unlike coordinates. CBOR stores a negative n as -1 - n, so h = -240 is
// written as 239, giving the octets 38 EF in the encoding table.
InputEvent scroll(std::uint32_t x, std::uint32_t y, std::int32_t h, std::int32_t v) {
    return mouse(x, y, MouseEventType{MouseEventType::Scroll{h, v}});
}
InputEvent move(std::uint32_t x, std::uint32_t y) { return mouse(x, y, MouseEventType{MouseEventType::Move{}}); }
InputEvent key(std::string name, Direction d) { return InputEvent{KeyboardEvent{std::move(name), d}}; }

// The InputEvent becomes the active alternative of `value`, which is what the encoding test looks
// for with get_if.
ClientEvent input(InputEvent e) { return ClientEvent{std::move(e)}; }
ClientEvent write_clipboard(std::string text) {
    return ClientEvent{ClientEvent::WriteClipboard{ClipboardContents{std::move(text)}}};
}

// One value and the whole message it must produce, from map header to last octet; a partial match
// isn't enough.
struct EncodeCase {
    const char* name;
    ClientEvent event;
    Bytes octets;
};

// Fixes choices that a decoder would not notice: entry order, map form and integer width. Mouse
// events open with BF and close with FF, while keyboard and the tagged variants carry an entry
// count in the header (A1, A2 or A3). Changing any of these breaks the octets even if the result
// still decodes to the same value.
TEST(ClientEventEncoding, WritesTheExactOctets) {
    // Integers take the shortest form: 2 is the single octet 02, 100 is 18 64, and 70000 needs
    // four octets after the header, 1A 00 01 11 70. A text header is 0x60 plus the length, so the
    // 15 letters of `write_clipboard` start with 6F.
    const EncodeCase cases[] = {
        {"ctrl_alt_del", ClientEvent{ClientEvent::CtrlAltDel{}},
         hex("A1 64 74 79 70 65 6C 63 74 72 6C 5F 61 6C 74 5F 64 65 6C")},
        {"read_clipboard", ClientEvent{ClientEvent::ReadClipboard{}}, cat({hex("A1"), txt("type"), txt("read_clipboard")})},
        {"write_clipboard", write_clipboard("hi"),
         cat({hex("A2 64 74 79 70 65 6F"), Bytes{'w', 'r', 'i', 't', 'e', '_', 'c', 'l', 'i', 'p', 'b', 'o', 'a', 'r', 'd'},
              txt("text"), txt("hi")})},
        {"left button press at (100, 200) as an indefinite map", input(button(100, 200, MouseButton::Left, Direction::Down)),
         cat({hex("BF"), txt("type"), hex("65 6D 6F 75 73 65"), txt("x"), hex("18 64"), txt("y"), hex("18 C8"),
              txt("event"), txt("button"), txt("button"), txt("left"), txt("direction"), txt("down"), hex("FF")})},
        {"forward button release", input(button(0, 0, MouseButton::Forward, Direction::Up)),
         cat({hex("BF"), txt("type"), txt("mouse"), txt("x"), hex("00"), txt("y"), hex("00"), txt("event"),
              txt("button"), txt("button"), txt("forward"), txt("direction"), txt("up"), hex("FF")})},
        {"move with large coordinates", input(move(70000, 4294967295u)),
         cat({hex("BF"), txt("type"), txt("mouse"), txt("x"), hex("1A 00 01 11 70"), txt("y"), hex("1A FF FF FF FF"),
              txt("event"), txt("move"), hex("FF")})},
        {"scroll with a negative delta", input(scroll(1, 2, -240, 120)),
         cat({hex("BF"), txt("type"), txt("mouse"), txt("x"), hex("01"), txt("y"), hex("02"), txt("event"),
              txt("scroll"), txt("horizontal"), hex("38 EF"), txt("vertical"), hex("18 78"), hex("FF")})},
        {"keyboard as a definite map of three", input(key("KeyA", Direction::Up)),
         cat({hex("A3"), txt("type"), txt("keyboard"), txt("key"), txt("KeyA"), txt("direction"), txt("up")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_BYTES(to_cbor_bytes(c.event), c.octets);
        // An input event gets no wrapper inside a ClientEvent, so encoding it alone must give
        // identical octets. For the other variants get_if returns null and the check is skipped.
        if (const auto* e = std::get_if<InputEvent>(&c.event.value)) {
            EXPECT_BYTES(to_cbor_bytes(*e), c.octets);
        }
    }
}

// Lists what the decoder has to tolerate: both map forms, entries in any order, unknown keys and
// keys that aren't text. One row has `vertical` and `event` ahead of `type`, so the variant can't
// be settled from the first entry. Entries that belong to another event are not even type-checked:
// a move with `horizontal` set to text is still a move.
TEST(ClientEventDecoding, AcceptsTheTaggedVariantsAndInputEventsInAnyShape) {
    // Plain literals become Items through the implicit constructors. An unsigned literal such as
    // 4294967295u would be ambiguous between int, int64 and bool, hence Item::unsigned_int in the
    // coordinate rows.
    const test::DecodeCase<ClientEvent> cases[] = {
        {"ctrl_alt_del", test::map({{"type", "ctrl_alt_del"}}), ClientEvent{ClientEvent::CtrlAltDel{}}},
        {"ctrl_alt_del with extra keys", test::map({{"type", "ctrl_alt_del"}, {"text", "x"}, {"x", 1}}),
         ClientEvent{ClientEvent::CtrlAltDel{}}},
        {"read_clipboard, type not first, indefinite",
         test::indefinite_map({{"seq", 9}, {"type", "read_clipboard"}}), ClientEvent{ClientEvent::ReadClipboard{}}},
        {"write_clipboard with an unknown key", test::map({{"text", "a\nb"}, {"type", "write_clipboard"}, {"z", nullptr}}),
         write_clipboard("a\nb")},
        {"write_clipboard with empty text", test::map({{"type", "write_clipboard"}, {"text", ""}}), write_clipboard("")},
        {"mouse is an input event",
         test::map({{"type", "mouse"}, {"x", 3}, {"y", 4}, {"event", "button"}, {"button", "middle"},
                    {"direction", "down"}}),
         input(button(3, 4, MouseButton::Middle, Direction::Down))},
        {"entries in any order",
         test::indefinite_map({{"vertical", -1}, {"event", "scroll"}, {"y", 2}, {"horizontal", 3}, {"type", "mouse"},
                               {"x", 1}}),
         input(scroll(1, 2, 3, -1))},
        {"horizontal -240", test::map({{"type", "mouse"}, {"x", 0}, {"y", 0}, {"event", "scroll"},
                                       {"horizontal", -240}, {"vertical", 0}}),
         input(scroll(0, 0, -240, 0))},
        {"scroll deltas at the i32 limits",
         test::map({{"type", "mouse"}, {"x", 0}, {"y", 0}, {"event", "scroll"},
                    {"horizontal", std::numeric_limits<std::int32_t>::min()},
                    {"vertical", std::numeric_limits<std::int32_t>::max()}}),
         input(scroll(0, 0, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()))},
        {"largest coordinates",
         test::map({{"type", "mouse"}, {"x", Item::unsigned_int(4294967295u)}, {"y", Item::unsigned_int(4294967295u)},
                    {"event", "move"}}),
         input(move(4294967295u, 4294967295u))},
        {"move ignores button entries",
         test::map({{"type", "mouse"}, {"x", 5}, {"y", 6}, {"event", "move"}, {"button", "left"}, {"direction", "down"}}),
         input(move(5, 6))},
        {"move ignores bogus scroll entries",
         test::map({{"type", "mouse"}, {"x", 5}, {"y", 6}, {"event", "move"}, {"horizontal", "lots"}}),
         input(move(5, 6))},
        {"keyboard with unknown and non-text keys",
         test::map({{7, 8}, {"type", "keyboard"}, {"key", "Digit1"}, {"repeat", true}, {"direction", "down"}}),
         input(key("Digit1", Direction::Down))},
        {"keyboard key is any text", test::map({{"type", "keyboard"}, {"key", "\xC3\xA9"}, {"direction", "up"}}),
         input(key("\xC3\xA9", Direction::Up))},
    };
    // Each row is encoded and handed to ClientEvent::from_cbor_bytes. A row that is refused ends
    // the driver, so later rows don't run; nothing follows the call here that would need guarding.
    test::expect_decodes<ClientEvent>(cases);
}

// Differs from test::RejectCase in that a row is read by two decoders, and the stored text applies
// to the first of them only.
struct RejectCase {
    const char* name;
    Item input;
    // What InputEvent's own decoder reports; ClientEvent always reports the same text.
    const char* input_error;
};

// The InputEvent text can point away from the real mistake. For `write_clipboard` without text it
// complains about the tag, because it knows only `mouse` and `keyboard`. Range rows sit one step
// outside the limit: -1 and 4294967296 for u32, 2147483648 and -2147483649 for i32.
TEST(ClientEventDecoding, RejectsWhatNeitherFormAccepts) {
    const RejectCase cases[] = {
        {"write_clipboard without text", test::map({{"type", "write_clipboard"}}),
         "unknown variant `write_clipboard`, expected `mouse` or `keyboard`"},
        {"write_clipboard with non-text text", test::map({{"type", "write_clipboard"}, {"text", 5}}),
         "unknown variant `write_clipboard`"},
        {"tag differs in case", test::map({{"type", "Ctrl_alt_del"}}), "unknown variant `Ctrl_alt_del`"},
        {"no type", test::map({{"text", "x"}}), "missing field `type`"},
        {"type given twice", test::map({{"type", "keyboard"}, {"type", "keyboard"}, {"key", "KeyA"}, {"direction", "up"}}),
         "duplicate field `type`"},
        {"not a map", test::array({"ctrl_alt_del"}), "invalid type: sequence"},
        {"Mouse in capitals", test::map({{"type", "Mouse"}, {"x", 0}, {"y", 0}, {"event", "move"}}),
         "unknown variant `Mouse`"},
        {"x = -1", test::map({{"type", "mouse"}, {"x", -1}, {"y", 0}, {"event", "move"}}),
         "invalid value: integer `-1`, expected u32"},
        {"x beyond u32", test::map({{"type", "mouse"}, {"x", Item::unsigned_int(4294967296u)}, {"y", 0}, {"event", "move"}}),
         "invalid value: integer `4294967296`, expected u32"},
        {"x as text", test::map({{"type", "mouse"}, {"x", "1"}, {"y", 0}, {"event", "move"}}), "expected u32"},
        {"y missing", test::map({{"type", "mouse"}, {"x", 1}, {"event", "move"}}), "missing field `y`"},
        {"event missing", test::map({{"type", "mouse"}, {"x", 1}, {"y", 1}}), "missing field `event`"},
        {"event in capitals", test::map({{"type", "mouse"}, {"x", 1}, {"y", 1}, {"event", "Move"}}),
         "unknown variant `Move`, expected `move`, `button` or `scroll`"},
        {"button without direction", test::map({{"type", "mouse"}, {"x", 1}, {"y", 1}, {"event", "button"}, {"button", "left"}}),
         "missing field `direction`"},
        {"button without button", test::map({{"type", "mouse"}, {"x", 1}, {"y", 1}, {"event", "button"}, {"direction", "up"}}),
         "missing field `button`"},
        {"Left in capitals",
         test::map({{"type", "mouse"}, {"x", 1}, {"y", 1}, {"event", "button"}, {"button", "Left"}, {"direction", "up"}}),
         "unknown variant `Left`, expected `left`, `middle`, `right`, `back` or `forward`"},
        {"scroll without vertical", test::map({{"type", "mouse"}, {"x", 1}, {"y", 1}, {"event", "scroll"}, {"horizontal", 1}}),
         "missing field `vertical`"},
        {"horizontal beyond i32",
         test::map({{"type", "mouse"}, {"x", 1}, {"y", 1}, {"event", "scroll"}, {"horizontal", std::int64_t{2147483648}},
                    {"vertical", 0}}),
         "expected i32"},
        {"vertical below i32",
         test::map({{"type", "mouse"}, {"x", 1}, {"y", 1}, {"event", "scroll"}, {"horizontal", 0},
                    {"vertical", std::int64_t{-2147483649}}}),
         "expected i32"},
        {"direction Up", test::map({{"type", "keyboard"}, {"key", "KeyA"}, {"direction", "Up"}}),
         "unknown variant `Up`, expected `down` or `up`"},
        {"keyboard without key", test::map({{"type", "keyboard"}, {"direction", "up"}}), "missing field `key`"},
        {"key given twice", test::map({{"type", "keyboard"}, {"key", "KeyA"}, {"key", "KeyB"}, {"direction", "up"}}),
         "duplicate field `key`"},
        {"key not text", test::map({{"type", "keyboard"}, {"key", 65}, {"direction", "up"}}), "expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoded once, so both decoders see the same octets.
        const Bytes bytes = test::encode(c.input);

        // This step has to succeed, or the row would test malformed CBOR instead of a wrong shape.
        // Even a map with a repeated key passes it; the duplicate is reported one step later, by
        // from_cbor.
        auto value = cbor::decode(bytes);
        ASSERT_TRUE(value) << value.error();
        auto as_input = InputEvent::from_cbor(*value);
        // Guards the next line, which reads error() and so needs a result without a value.
        ASSERT_FALSE(as_input);
        EXPECT_THAT(as_input.error().to_string(), HasSubstr(c.input_error));

        // Starts again from the octets rather than from `value`, which takes the route a whole
        // message would.
        auto event = ClientEvent::from_cbor_bytes(bytes);
        ASSERT_FALSE(event);
        EXPECT_EQ(event.error().to_string(), untagged_error);
    }
}

// A message must be one complete item with nothing after it. The two halves test one octet too
// many and then every possible cut.
TEST(ClientEventDecoding, RejectsMessagesThatAreNotExactlyOneItem) {
    const Bytes valid = to_cbor_bytes(ClientEvent{ClientEvent::CtrlAltDel{}});
    // Shows that the baseline decodes, so the failure below can only come from the added octet.
    ASSERT_TRUE(ClientEvent::from_cbor_bytes(valid));

    Bytes trailing = valid;
    // 00 is itself a complete CBOR item, the integer 0. The input is therefore two well-formed
    // items in a row, and must still be refused.
    trailing.push_back(0x00);
    auto extra = ClientEvent::from_cbor_bytes(trailing);
    ASSERT_FALSE(extra);
    // The complaint is about the extra data, not the untagged text that a wrong shape gives.
    EXPECT_THAT(extra.error().to_string(), HasSubstr("trailing data"));

    // A move is an indefinite map, so its last octet is the closing FF. The message is 30 octets
    // long, and the longest cut, n = 29, holds all the entries and lacks only that FF.
    const Bytes mouse_bytes = to_cbor_bytes(input(move(1, 2)));
    // Begins at n = 0, an empty input, and stops before the full length, which would decode.
    for (std::size_t n = 0; n < mouse_bytes.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(ClientEvent::from_cbor_bytes(std::span(mouse_bytes).first(n)));
    }
}

// ---- permissions ------------------------------------------------------------------

TEST(ClientEventPermissions, EachVariantNeedsItsOnePermission) {
    // The order here is the column order of `allowed` below; moving an event means moving its
    // column in all rows.
    const ClientEvent events[] = {
        input(move(1, 1)),
        input(key("KeyA", Direction::Down)),
        ClientEvent{ClientEvent::CtrlAltDel{}},
        ClientEvent{ClientEvent::ReadClipboard{}},
        write_clipboard("x"),
    };
    using P = ConnectionPermission;
    // Control covers mouse, keyboard and ctrl_alt_del, while Clipboard covers both clipboard
    // directions. Upload, Download and Unknown open none of the five, alone or together.
    const struct {
        const char* name;
        PermissionSet permissions;
        // Must be as long as `events`, since the loop indexes it by event. A row with too few
        // values still compiles, and the rest become false.
        bool allowed[5];  // mouse, keyboard, ctrl_alt_del, read_clipboard, write_clipboard
    } cases[] = {
        {"empty set", {}, {false, false, false, false, false}},
        {"clipboard only", {P::Clipboard}, {false, false, false, true, true}},
        {"control only", {P::Control}, {true, true, true, false, false}},
        {"file and unknown permissions", {P::Upload, P::Download, P::Unknown}, {false, false, false, false, false}},
        {"everything", {P::Control, P::Clipboard, P::Upload, P::Download, P::Unknown}, {true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < std::size(events); ++i) {
            // Names both the row and the column: `control only, event 2` is ctrl_alt_del.
            SCOPED_TRACE(testing::Message() << c.name << ", event " << i);
            EXPECT_EQ(events[i].allowed(c.permissions), c.allowed[i]);
        }
    }
}

// Parsing a name has no failure result: what it doesn't recognise becomes Unknown, and the match
// is case-sensitive, so `Control` is not Control.
TEST(ConnectionPermissionNames, UnknownStringsBecomeUnknown) {
    using P = ConnectionPermission;
    const struct {
        const char* name;
        P permission;
    } cases[] = {
        {"control", P::Control},   {"clipboard", P::Clipboard}, {"upload", P::Upload}, {"download", P::Download},
        {"unknown", P::Unknown},   {"bogus", P::Unknown},       {"Control", P::Unknown}, {"", P::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_permission(c.name), c.permission);
    }
    // Checks that to_string and parse_permission undo each other. Unknown survives too, because
    // its own name `unknown` parses to it.
    for (P p : {P::Control, P::Clipboard, P::Upload, P::Download, P::Unknown}) {
        EXPECT_EQ(parse_permission(to_string(p)), p);
    }

    // Download is given twice and ahead of Control. members() must return one of each with Control
    // first, so neither duplicates nor the order of insertion are kept.
    PermissionSet set{P::Download, P::Control, P::Download};
    EXPECT_EQ(set.members(), (std::vector<P>{P::Control, P::Download}));
    EXPECT_FALSE(set.empty());
    EXPECT_TRUE(PermissionSet{}.empty());
}

}  // namespace
}  // namespace tarnwick
