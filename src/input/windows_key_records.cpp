#include "input/windows_key_records.h"

#include <variant>

namespace tarnwick {
namespace {

bool is_extended(std::uint16_t virtual_key) {
    // Page Up … Down arrow, Print Screen … Delete, numeric-pad divide, Num Lock, right
    // Control, right Alt.
    return (virtual_key >= 0x21 && virtual_key <= 0x28) || (virtual_key >= 0x2C && virtual_key <= 0x2E) ||
           virtual_key == 0x6F || virtual_key == 0x90 || virtual_key == 0xA3 || virtual_key == 0xA5;
}

std::vector<WindowsKeyRecord> named(std::uint16_t virtual_key, std::uint32_t up) {
    return {{virtual_key, 0, (is_extended(virtual_key) ? WindowsKeyRecord::extended : 0) | up}};
}

// UTF-16 units of a scalar value; surrogates and values beyond U+10FFFF have none.
std::vector<char16_t> utf16(char32_t scalar) {
    if (scalar >= 0xD800 && scalar <= 0xDFFF) return {};
    if (scalar < 0x10000) return {static_cast<char16_t>(scalar)};
    if (scalar > 0x10FFFF) return {};
    const char32_t offset = scalar - 0x10000;
    return {static_cast<char16_t>(0xD800 + (offset >> 10)), static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
}

}  // namespace

std::vector<WindowsKeyRecord> windows_key_records(const InjectedKey& key, bool release, const KeyboardLayoutLookup& layout) {
    const std::uint32_t up = release ? WindowsKeyRecord::key_up : 0;
    if (const auto* name = std::get_if<InjectedKey::Named>(&key.value)) return named(name->virtual_key, up);

    const char32_t scalar = std::get<InjectedKey::Character>(key.value).scalar;
    if (scalar == U'\t') return named(0x09, up);
    if (scalar == U'\n') return named(0x0D, up);
    if (scalar == 0) return {};
    const auto units = utf16(scalar);
    // The layout's own key when one types the character without modifiers, so that
    // programs see a real key; modifiers the remote user holds arrive as keys of their own.
    if (units.size() == 1) {
        if (const auto found = layout(units[0]); found && found->shift_state == 0 && found->scan != 0) {
            return {{found->virtual_key, found->scan, WindowsKeyRecord::scan_code | up}};
        }
    }
    std::vector<WindowsKeyRecord> records;
    for (const char16_t unit : units) records.push_back({0, static_cast<std::uint16_t>(unit), WindowsKeyRecord::unicode | up});
    return records;
}

}  // namespace tarnwick
