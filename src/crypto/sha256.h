#pragma once

#include <array>
#include <span>
#include <string>

#include "core/error.h"

namespace tarnwick::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

Result<Sha256Digest> sha256(std::span<const unsigned char> data);

// The digest as 64 lowercase hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);

}  // namespace tarnwick::crypto
