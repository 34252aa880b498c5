#pragma once

#include <string>

#include "core/error.h"
#include "crypto/openssl_handles.h"

namespace tarnwick::crypto {

// A new ECDSA key pair on the P-256 curve.
Result<EvpPkeyPtr> generate_p256_key();

// `key`'s private half as one PKCS#8 PEM section (label PRIVATE KEY).
Result<std::string> private_key_pem(EVP_PKEY* key);

}  // namespace tarnwick::crypto
