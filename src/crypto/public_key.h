#pragma once

#include <string>

#include "core/error.h"
#include "crypto/openssl_handles.h"

namespace tarnwick::crypto {

// `key`'s public half as PEM (label PUBLIC KEY, SubjectPublicKeyInfo).
Result<std::string> public_key_pem(EVP_PKEY* key);

}  // namespace tarnwick::crypto
