#include "controlserver/network_id.h"

#include <algorithm>

namespace tarnwick {

namespace {

constexpr std::string_view suffix = ".tarnwick";

// Not std::isxdigit: its answer depends on the C locale.
constexpr bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<std::string_view> extract_network_id(std::string_view common_name) {
    // One text for both faults: the management system does not need to tell them apart.
    if (!common_name.ends_with(suffix)) return fail("prefix contains non-hex characters");
    const std::string_view prefix = common_name.substr(0, common_name.size() - suffix.size());
    if (!std::ranges::all_of(prefix, is_hex_digit)) return fail("prefix contains non-hex characters");
    // An empty ID would name no network, and every later caller would be refused.
    if (prefix.empty()) return fail("prefix contains non-hex characters");
    return prefix;
}

}  // namespace tarnwick
