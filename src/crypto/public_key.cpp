/*
 * Encodes a key's public half as DER and wraps it as PEM.
 */
#include "crypto/public_key.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "crypto/der.h"
#include "crypto/pem.h"

namespace tarnwick::crypto {

Result<std::string> public_key_pem(EVP_PKEY* key) {
    ERR_clear_error();
    // Measures only; the second call writes and must agree on the length.
    const int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0) return fail("Failed to encode public key: " + openssl_error_text());
    Der der(static_cast<std::size_t>(length));
    // i2d_PUBKEY moves this pointer, so `der` keeps its own.
    unsigned char* out = der.data();
    if (i2d_PUBKEY(key, &out) != length) return fail("Failed to encode public key: " + openssl_error_text());
    return to_pem("PUBLIC KEY", der);
}

}  // namespace tarnwick::crypto
