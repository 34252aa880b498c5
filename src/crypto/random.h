#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace tarnwick::crypto {

// Fills `out` from OpenSSL's cryptographically secure generator: the one source of
// secret random bytes (tokens, keys, connection IDs). Fails rather than hand out
// predictable bytes when the generator cannot be seeded.
Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace tarnwick::crypto
