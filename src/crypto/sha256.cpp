#include "crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/openssl_handles.h"

namespace tarnwick::crypto {

Result<Sha256Digest> sha256(std::span<const unsigned char> data) {
    ERR_clear_error();
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return fail("Failed to compute SHA-256: " + openssl_error_text());
    }
    return digest;
}

}  // namespace tarnwick::crypto
