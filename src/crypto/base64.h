#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::crypto {

// Standard alphabet, padded with '=' to a multiple of four characters (PEM bodies).
std::string base64_encode(std::span<const unsigned char> bytes);

// URL- and file-safe alphabet ('-' and '_'), without padding: 32 bytes make 43
// characters (session tokens).
std::string base64url_encode(std::span<const unsigned char> bytes);

// Strict standard base64 with padding and nothing else, not even whitespace; none for
// empty or malformed text.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace tarnwick::crypto
