#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "crypto/openssl_handles.h"

namespace tarnwick::crypto {

// The subject and issuer common name of every self-signed certificate the agent makes.
inline constexpr std::string_view self_signed_common_name = "Tarnwick agent";

// What varies between the agent's self-signed certificates.
struct SelfSignedOptions {
    // Validity in whole days around the time of making, time of day kept.
    int days_before = 1;
    int days_after = 365;
    // Subject alternative DNS names; none means no extension at all.
    std::vector<std::string> dns_names;
};

// A self-signed X.509 v3 certificate for `key` with a random serial, valid as `options`
// say around `now`. Signed with SHA-256 (ECDSA or
// RSA PKCS#1 v1.5), or with the key's own scheme for Ed25519 and Ed448.
Result<X509Ptr> make_self_signed_certificate(EVP_PKEY* key, const SelfSignedOptions& options,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same with the defaults: valid from one day before `now` to 365 days after it, no
// extensions.
Result<X509Ptr> make_self_signed_certificate(EVP_PKEY* key,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarnwick::crypto
