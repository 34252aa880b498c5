/*
 * Computes SHA-256 digests in one call to OpenSSL and prints them as hexadecimal text.
 */
#include "crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/openssl_handles.h"

namespace tarnwick::crypto {

Result<Sha256Digest> sha256(std::span<const unsigned char> data) {
    ERR_clear_error();
    Sha256Digest digest{};
    unsigned int length = 0;
    // The reported length is checked as well, so a digest is returned only when it fills the whole
    // array.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return fail("Failed to compute SHA-256: " + openssl_error_text());
    }
    return digest;
}

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        // The high half goes first, so byte 0xAF becomes "af".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

}  // namespace tarnwick::crypto
