#include "h3/webtransport_error_code.h"

namespace tarnwick::h3 {

std::optional<std::uint32_t> from_http3_error_code(std::uint64_t http3_code) {
    if (http3_code < webtransport_code_first || http3_code > webtransport_code_last) return std::nullopt;
    const std::uint64_t shifted = http3_code - webtransport_code_first;
    // Within each run of 31 values the last one is reserved.
    if (shifted % 0x1f == 0x1e) return std::nullopt;
    return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

}  // namespace tarnwick::h3
