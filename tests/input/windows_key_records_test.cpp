/*
 * Checks how windows_key_records() turns an injected key, given as a virtual key or as a
 * character, into the records to send. Each row of one table holds a key and the records expected
 * for its press; the loop derives the release from that press, so one expectation covers both
 * directions. The layout is a function passed in by the test, which keeps the results independent
 * of the keyboard layout of the machine that runs it.
 */
#include "input/windows_key_records.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below. std::hex sticks to a stream, hence the std::dec at the end.
void PrintTo(const WindowsKeyRecord& record, std::ostream* os) {
    *os << std::hex << "{vk 0x" << record.virtual_key << ", scan 0x" << record.scan << ", flags 0x" << record.flags << "}"
        << std::dec;
}

namespace {

using R = WindowsKeyRecord;

// A small German-like layout: 'a' and '1' unmodified, '/' only with Shift (Shift+7), 'ß'
// on a key of its own; no key for '€' (needs AltGr here: Control+Alt) or anything else.
std::optional<LayoutKey> layout(char16_t unit) {
    // The fields are virtual key, modifier bits and scan code: 0x41 and 0x1E for 'a' come back in
    // its expected record. The modifiers are 0 for none, 1 for Shift and 6 for Control+Alt.
    switch (unit) {
        case u'a': return LayoutKey{0x41, 0, 0x1E};
        case u'1': return LayoutKey{0x31, 0, 0x02};
        case u'/': return LayoutKey{0x37, 1, 0x08};
        case u'\u00DF': return LayoutKey{0xDB, 0, 0x0C};
        case u'\u20AC': return LayoutKey{0x45, 6, 0x12};
        // A key the layout names whose scan code MapVirtualKeyW does not know.
        case u'q': return LayoutKey{0x51, 0, 0};
        default: return std::nullopt;
    }
}

InjectedKey named(std::uint16_t vk) { return {InjectedKey::Named{vk}}; }
InjectedKey character(char32_t c) { return {InjectedKey::Character{c}}; }

struct Case {
    std::string what;
    InjectedKey key;
    std::vector<R> press;  // the release is the same with key_up added to each record
};

TEST(WindowsKeyRecords, MapsNamedKeysAndCharactersThroughTheLayout) {
    // A scan_code record needs a layout key with no modifiers and a scan code other than 0. A
    // unicode record has virtual key 0 and a UTF-16 unit as its scan: U+1F600 less 0x10000 is
    // 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    const std::vector<Case> cases{
        {"arrow left is extended", named(0x25), {{0x25, 0, R::extended}}},
        {"page up is extended", named(0x21), {{0x21, 0, R::extended}}},
        {"delete is extended", named(0x2E), {{0x2E, 0, R::extended}}},
        {"print screen is extended", named(0x2C), {{0x2C, 0, R::extended}}},
        {"numeric-pad divide is extended", named(0x6F), {{0x6F, 0, R::extended}}},
        {"num lock is extended", named(0x90), {{0x90, 0, R::extended}}},
        {"right control is extended", named(0xA3), {{0xA3, 0, R::extended}}},
        {"right alt is extended", named(0xA5), {{0xA5, 0, R::extended}}},
        {"generic shift is not", named(0x10), {{0x10, 0, 0}}},
        {"generic control is not", named(0x11), {{0x11, 0, 0}}},
        {"generic alt is not", named(0x12), {{0x12, 0, 0}}},
        {"left windows is not", named(0x5B), {{0x5B, 0, 0}}},
        {"insert's neighbour help (0x2F) is not", named(0x2F), {{0x2F, 0, 0}}},
        {"numeric-pad multiply is not", named(0x6A), {{0x6A, 0, 0}}},
        {"F1 is not", named(0x70), {{0x70, 0, 0}}},
        {"tab character is the tab key", character(U'\t'), {{0x09, 0, 0}}},
        {"line feed is the return key", character(U'\n'), {{0x0D, 0, 0}}},
        {"NUL sends nothing", character(0), {}},
        {"an unmodified letter goes by scan code", character(U'a'), {{0x41, 0x1E, R::scan_code}}},
        {"a digit goes by scan code", character(U'1'), {{0x31, 0x02, R::scan_code}}},
        {"a layout letter beyond ASCII goes by scan code", character(U'\u00DF'), {{0xDB, 0x0C, R::scan_code}}},
        {"a character that needs Shift here goes as itself", character(U'/'), {{0, u'/', R::unicode}}},
        {"a character that needs AltGr here goes as itself", character(U'\u20AC'), {{0, 0x20AC, R::unicode}}},
        {"a key without a scan code goes as the character", character(U'q'), {{0, u'q', R::unicode}}},
        {"a character the layout lacks goes as itself", character(U'\u00E9'), {{0, 0xE9, R::unicode}}},
        {"beyond the basic plane: both surrogates", character(U'\U0001F600'), {{0, 0xD83D, R::unicode}, {0, 0xDE00, R::unicode}}},
        {"a lone surrogate sends nothing", character(0xD800), {}},
        {"beyond U+10FFFF sends nothing", character(0x110000), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(windows_key_records(c.key, false, layout), c.press);
        auto release = c.press;
        // Other flags stay and the order is kept, so a surrogate pair is released high unit first.
        // An empty press gives an empty release.
        for (auto& record : release) record.flags |= R::key_up;
        EXPECT_EQ(windows_key_records(c.key, true, layout), release);
    }
}

}  // namespace
}  // namespace tarnwick
