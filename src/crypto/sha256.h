#pragma once

#include <array>
#include <span>

#include "core/error.h"

namespace tarnwick::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

Result<Sha256Digest> sha256(std::span<const unsigned char> data);

}  // namespace tarnwick::crypto
