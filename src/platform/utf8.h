#pragma once

#include <string_view>

namespace tarnwick::platform {

// True when `text` is well-formed UTF-8: shortest-form sequences only, no surrogate
// code points, nothing above U+10FFFF. Texts that the operating system hands us as
// raw bytes (user names, registry strings) pass this before they are treated as text.
bool is_valid_utf8(std::string_view text);

}  // namespace tarnwick::platform
