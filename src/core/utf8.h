#pragma once

#include <string_view>

namespace tarnwick {

// True when `text` is well-formed UTF-8: shortest-form sequences only, no surrogate
// code points, nothing above U+10FFFF. Bytes from outside (user names, registry strings, certificate names, CBOR
// text) pass this before they are treated as text.
bool is_valid_utf8(std::string_view text);

}  // namespace tarnwick
