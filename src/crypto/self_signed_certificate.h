#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "crypto/openssl_handles.h"

namespace tarnwick::crypto {

// The subject and issuer common name of every self-signed certificate the agent makes.
inline constexpr std::string_view kSelfSignedCommonName = "Tarnwick agent";

// A self-signed X.509 v3 certificate for `key`: random serial, valid from one day
// before `now` to 365 days after it, no extensions. Signed with SHA-256 (ECDSA or
// RSA PKCS#1 v1.5), or with the key's own scheme for Ed25519 and Ed448.
Result<X509Ptr> make_self_signed_certificate(EVP_PKEY* key,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarnwick::crypto
