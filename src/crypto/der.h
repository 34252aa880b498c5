#pragma once

#include <vector>

namespace tarnwick::crypto {

// One DER-encoded object: a certificate or a private key.
using Der = std::vector<unsigned char>;

}  // namespace tarnwick::crypto
