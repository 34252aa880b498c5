#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "input/from_js_key.h"

namespace tarnwick {

// One keyboard record for the Windows input queue, with the flag values of its
// KEYBDINPUT. Kept free of the Windows headers so that the mapping is checked on every
// build.
struct WindowsKeyRecord {
    static constexpr std::uint32_t extended = 0x1;
    static constexpr std::uint32_t key_up = 0x2;
    static constexpr std::uint32_t unicode = 0x4;
    static constexpr std::uint32_t scan_code = 0x8;

    std::uint16_t virtual_key = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;

    friend bool operator==(const WindowsKeyRecord&, const WindowsKeyRecord&) = default;
};

// Where the current keyboard layout has a UTF-16 unit: the virtual key and shift state
// VkKeyScanW gives, and the key's scan code. Nothing when no key of the layout types it.
struct LayoutKey {
    std::uint16_t virtual_key = 0;
    // VkKeyScanW's high byte: 1 Shift, 2 Control, 4 Alt (others: layout-specific).
    std::uint8_t shift_state = 0;
    std::uint16_t scan = 0;
};
using KeyboardLayoutLookup = std::function<std::optional<LayoutKey>(char16_t)>;

// The records that press (or, with `release`, release) `key`. A named key goes by its
// virtual key, flagged extended where the key sits in the keyboard's extended block; the
// generic Shift, Control and Alt codes never are. A character goes by the scan code of the
// key that types it unmodified in the layout, or, when no key does, as the character
// itself (one record per UTF-16 unit). Tab and line feed are their named keys; NUL sends
// nothing.
std::vector<WindowsKeyRecord> windows_key_records(const InjectedKey& key, bool release, const KeyboardLayoutLookup& layout);

}  // namespace tarnwick
