#pragma once

#include <cstdint>
#include <optional>

namespace tarnwick::h3 {

// WebTransport carries its 32-bit session and stream error codes inside the HTTP/3
// application error space, stepping over every 31st value, which HTTP/3 reserves for
// GREASE.
inline constexpr std::uint64_t webtransport_code_first = 0x52e4a40fa8db;
inline constexpr std::uint64_t webtransport_code_last =
    webtransport_code_first + 0xffffffffULL + 0xffffffffULL / 0x1e;

constexpr std::uint64_t to_http3_error_code(std::uint32_t code) {
    return webtransport_code_first + code + code / 0x1e;
}

// The WebTransport code an HTTP/3 code stands for; nullopt outside the range and for
// the reserved values inside it.
std::optional<std::uint32_t> from_http3_error_code(std::uint64_t http3_code);

}  // namespace tarnwick::h3
