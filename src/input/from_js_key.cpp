/*
 * Translates a browser key code into either a virtual key or a character to type. Names beginning
 * with Digit, Key or Numpad are handled by rule, taking their last character; the others are
 * looked up by exact name in two constant tables. A name that neither way resolves becomes an
 * error that quotes it.
 */
#include "input/from_js_key.h"

#include <array>
#include <optional>
#include <utility>

namespace tarnwick {
namespace {

using Named = InjectedKey::Named;
using Character = InjectedKey::Character;

// The last Unicode scalar value of a UTF-8 name, if it decodes.
std::optional<char32_t> last_scalar(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // Walks back over continuation bytes to the lead byte, by three steps at most, since a UTF-8
    // sequence has no more than four bytes.
    std::size_t start = name.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80 && name.size() - start < 4) --start;
    const auto lead = static_cast<unsigned char>(name[start]);
    const std::size_t length = name.size() - start;
    std::size_t expected;
    char32_t scalar;
    if (lead < 0x80) expected = 1, scalar = lead;
    else if ((lead & 0xE0) == 0xC0) expected = 2, scalar = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) expected = 3, scalar = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) expected = 4, scalar = lead & 0x07;
    else return std::nullopt;
    // The length announced by the lead byte must equal the number of bytes found. For "Key"
    // followed by a stray 0x80 the walk stops at 'y', which announces one byte where there are
    // two, so the name has no last scalar.
    if (expected != length) return std::nullopt;
    // Each continuation byte appends six bits: for C3 A9, 3 shifted left by 6 and joined with 0x29
    // gives 0xE9.
    for (std::size_t i = start + 1; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        scalar = (scalar << 6) | (c & 0x3F);
    }
    return scalar;
}

// Left and right variants of a modifier share one code, so the side is not passed on. Keep the
// declared count equal to the number of entries: a surplus slot would hold an empty name with
// virtual key 0, and an empty input would match it.
constexpr std::array<std::pair<std::string_view, InjectedKey>, 45> named_keys{{
    {"F1", {Named{0x70}}},          {"F2", {Named{0x71}}},           {"F3", {Named{0x72}}},
    {"F4", {Named{0x73}}},          {"F5", {Named{0x74}}},           {"F6", {Named{0x75}}},
    {"F7", {Named{0x76}}},          {"F8", {Named{0x77}}},           {"F9", {Named{0x78}}},
    {"F10", {Named{0x79}}},         {"F11", {Named{0x7A}}},          {"F12", {Named{0x7B}}},
    {"Tab", {Named{0x09}}},         {"End", {Named{0x23}}},          {"Home", {Named{0x24}}},
    {"Space", {Named{0x20}}},       {"Enter", {Named{0x0D}}},        {"Escape", {Named{0x1B}}},
    {"Delete", {Named{0x2E}}},      {"Backspace", {Named{0x08}}},    {"PageUp", {Named{0x21}}},
    {"PageDown", {Named{0x22}}},    {"ArrowUp", {Named{0x26}}},      {"ArrowDown", {Named{0x28}}},
    {"ArrowLeft", {Named{0x25}}},   {"ArrowRight", {Named{0x27}}},   {"CapsLock", {Named{0x14}}},
    {"AltLeft", {Named{0x12}}},     {"AltRight", {Named{0x12}}},     {"ControlLeft", {Named{0x11}}},
    {"ControlRight", {Named{0x11}}}, {"ShiftLeft", {Named{0x10}}},   {"ShiftRight", {Named{0x10}}},
    {"MetaLeft", {Named{0x5B}}},    {"MetaRight", {Named{0x5B}}},    {"Quote", {Character{U'\''}}},
    {"Equal", {Character{U'='}}},   {"Minus", {Character{U'-'}}},    {"Comma", {Character{U','}}},
    // The rest of a full-size keyboard, which viewers send too.
    {"Insert", {Named{0x2D}}},      {"PrintScreen", {Named{0x2C}}},  {"Pause", {Named{0x13}}},
    {"NumLock", {Named{0x90}}},     {"ScrollLock", {Named{0x91}}},   {"ContextMenu", {Named{0x5D}}},
}};

// US keyboard characters of the unshifted punctuation keys not in the table above.
constexpr std::array<std::pair<std::string_view, char32_t>, 7> punctuation_keys{{
    {"Period", U'.'},
    {"Slash", U'/'},
    {"Backslash", U'\\'},
    {"Semicolon", U';'},
    {"Backquote", U'`'},
    {"BracketLeft", U'['},
    {"BracketRight", U']'},
}};

}  // namespace

Result<InjectedKey> from_js_key(std::string_view name) {
    const auto unknown = [&] { return fail("Unknown key: " + std::string(name)); };
    const bool digit = name.size() >= 5 && name.starts_with("Digit");
    // Exactly one byte may follow "Numpad": "Numpad7" types '7', while "NumpadEnter" goes on to
    // the tables, has no entry there and is reported as unknown.
    const bool numpad = name.size() == 7 && name.starts_with("Numpad");
    const bool letter = name.size() >= 3 && name.starts_with("Key");
    if (digit || numpad || letter) {
        auto last = last_scalar(name);
        if (!last) return unknown();
        char32_t c = *last;
        // The code names a physical key, not the letter typed, so "KeyA" becomes 'a'. Shift
        // arrives as a key event of its own.
        if (letter && !digit && !numpad && c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        return InjectedKey{Character{c}};
    }
    // The tables hold exact names only, so a linear search over these few entries is enough and
    // their order does not matter.
    for (const auto& [key, result] : named_keys) {
        if (key == name) return result;
    }
    for (const auto& [key, c] : punctuation_keys) {
        if (key == name) return InjectedKey{Character{c}};
    }
    return unknown();
}

}  // namespace tarnwick
