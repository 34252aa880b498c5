#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

// True when `text` is well-formed UTF-8: shortest-form sequences only, no surrogate
// code points, nothing above U+10FFFF. Bytes from outside (user names, registry strings, certificate names, CBOR
// text) pass this before they are treated as text.
bool is_valid_utf8(std::string_view text);

// `bytes` as well-formed UTF-8: each byte that starts no well-formed sequence becomes
// U+FFFD, everything else is kept.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick
