/*
 * Checks how from_js_key turns JavaScript key names into either a virtual-key code or a character
 * to type. One table holds names that must map to an exact key, and another holds near misses that
 * must be refused with the name in the message. The names run as a trace, so a failure shows which
 * one it was.
 */
#include "input/from_js_key.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {

// GoogleTest finds this printer through the namespace of InjectedKey, so it has to stay outside
// the unnamed namespace below. The stream is shared, which is why both branches switch back to
// decimal.
void PrintTo(const InjectedKey& key, std::ostream* os) {
    if (const auto* named = std::get_if<InjectedKey::Named>(&key.value)) {
        *os << "Named{0x" << std::hex << named->virtual_key << std::dec << "}";
    } else {
        *os << "Character{U+" << std::hex << std::uint32_t{std::get<InjectedKey::Character>(key.value).scalar}
            << std::dec << "}";
    }
}

namespace {

InjectedKey named(std::uint16_t vk) { return {InjectedKey::Named{vk}}; }
InjectedKey character(char32_t c) { return {InjectedKey::Character{c}}; }

struct Case {
    std::string name;
    InjectedKey expected;
};

// Odd names such as "Keyboard" pin the rule itself: the prefix decides, and the last character is
// the result, here 'd'. '@' and '[' are the neighbours of A to Z and must not be lowered. "KeyÄ"
// shows that the last character is a whole code point, not a byte.
std::vector<Case> known_keys() {
    std::vector<Case> cases{
        // Letters: only the "Key" rule lowers, and only ASCII capitals.
        {"KeyA", character(U'a')},
        {"KeyQ", character(U'q')},
        {"KeyZ", character(U'z')},
        {"Keyq", character(U'q')},
        {"Key", character(U'y')},
        {"Keyboard", character(U'd')},
        {"Key@", character(U'@')},
        {"Key[", character(U'[')},
        {"KeyÄ", character(U'\u00C4')},
        {"Key€", character(U'\u20AC')},
        {"Key\U0001F600", character(U'\U0001F600')},
        // Digits and keypad: the last character, unchanged.
        {"Digit0", character(U'0')},
        {"Digit7", character(U'7')},
        {"Digit", character(U't')},
        {"Digit10", character(U'0')},
        {"DigitX", character(U'X')},
        {"Numpad5", character(U'5')},
        {"Numpad0", character(U'0')},
        {"NumpadA", character(U'A')},
        // Named keys; left and right modifiers share the generic key.
        {"Tab", named(0x09)},
        {"End", named(0x23)},
        {"Home", named(0x24)},
        {"Space", named(0x20)},
        {"Enter", named(0x0D)},
        {"Escape", named(0x1B)},
        {"Delete", named(0x2E)},
        {"Backspace", named(0x08)},
        {"PageUp", named(0x21)},
        {"PageDown", named(0x22)},
        {"ArrowUp", named(0x26)},
        {"ArrowDown", named(0x28)},
        {"ArrowLeft", named(0x25)},
        {"ArrowRight", named(0x27)},
        {"CapsLock", named(0x14)},
        {"AltLeft", named(0x12)},
        {"AltRight", named(0x12)},
        {"ControlLeft", named(0x11)},
        {"ControlRight", named(0x11)},
        {"ShiftLeft", named(0x10)},
        {"ShiftRight", named(0x10)},
        {"MetaLeft", named(0x5B)},
        {"MetaRight", named(0x5B)},
        {"Insert", named(0x2D)},
        {"PrintScreen", named(0x2C)},
        {"Pause", named(0x13)},
        {"NumLock", named(0x90)},
        {"ScrollLock", named(0x91)},
        {"ContextMenu", named(0x5D)},
        // Punctuation types the unshifted US character.
        {"Quote", character(U'\'')},
        {"Equal", character(U'=')},
        {"Minus", character(U'-')},
        {"Comma", character(U',')},
        {"Period", character(U'.')},
        {"Slash", character(U'/')},
        {"Backslash", character(U'\\')},
        {"Semicolon", character(U';')},
        {"Backquote", character(U'`')},
        {"BracketLeft", character(U'[')},
        {"BracketRight", character(U']')},
    };
    // The codes are consecutive: F1 is 0x70 and F12 is 0x70 + 11 = 0x7B.
    for (int n = 1; n <= 12; ++n) {
        cases.push_back({"F" + std::to_string(n), named(static_cast<std::uint16_t>(0x70 + n - 1))});
    }
    return cases;
}

TEST(FromJsKey, MapsKnownNames) {
    for (const auto& [name, expected] : known_keys()) {
        SCOPED_TRACE(name);
        const Result<InjectedKey> key = from_js_key(name);
        // Stops at the first name that is refused, since the next line needs a value.
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(*key, expected);
    }
}

TEST(FromJsKey, RejectsUnknownNamesWithTheirName) {
    // Names match exactly, with case and trailing spaces counting. "Numpad" takes exactly one more
    // character, so "NumpadAdd" fails although "NumpadA" is known, while "Digit10" passes. "Alt"
    // lacks its side.
    const std::vector<std::string> unknown{
        "",          "F13",       "F0",       "f1",          "tab",      "insert",    "Numlock",
        "NumpadEnter", "NumpadAdd", "Numpad", "Print", "Menu", "Ke",    "Digi",
        "Enter ",    "key",       "Alt",      "Period.",
    };
    for (const auto& name : unknown) {
        SCOPED_TRACE(name);
        const Result<InjectedKey> key = from_js_key(name);
        ASSERT_FALSE(key.has_value());
        // Compares the whole message. For the empty name it ends right after the colon and space.
        EXPECT_EQ(key.error().to_string(), "Unknown key: " + name);
    }
}

}  // namespace
}  // namespace tarnwick
