#pragma once

// Keys, certificates and scratch directories made on the spot for tests; nothing
// secret is ever committed. Helpers throw on failure, which fails the calling test.

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/der.h"
#include "crypto/openssl_handles.h"

namespace tarnwick::testkeys {

crypto::EvpPkeyPtr ec_key(const char* curve = "P-256");
crypto::EvpPkeyPtr rsa_key(unsigned bits = 2048);

// "RSA PRIVATE KEY" (PKCS#1) for RSA keys, "EC PRIVATE KEY" (SEC1) for EC keys.
std::string traditional_pem(EVP_PKEY* key);
std::string pkcs8_pem(EVP_PKEY* key);

// A certificate for `subject_key` signed by `issuer_key` under `issuer`'s name, or
// self-signed when `issuer` is null. `authority` adds basicConstraints CA:TRUE.
crypto::X509Ptr issue(EVP_PKEY* subject_key, std::string_view common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool authority = false);

std::string certificate_pem(X509* certificate);
crypto::Der certificate_der(X509* certificate);

// An ASN.1 time as seconds since the epoch (UTC, also where the C library has no timegm).
std::time_t asn1_to_time_t(const ASN1_TIME* time);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace tarnwick::testkeys
