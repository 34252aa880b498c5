/*
 * Makes P-256 keys and writes private keys as PEM, going through PKCS#8 DER on the way.
 */
#include "crypto/key_generation.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include "crypto/pem.h"
#include "crypto/private_key.h"

namespace tarnwick::crypto {

Result<EvpPkeyPtr> generate_p256_key() {
    ERR_clear_error();
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail("Failed to generate key pair: " + openssl_error_text());
    return key;
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
    auto pkcs8 = to_pkcs8(key);
    if (!pkcs8) return std::unexpected(std::move(pkcs8.error()));
    std::string pem = to_pem("PRIVATE KEY", pkcs8->der);
    // The DER holds the key unencrypted, so it is wiped before its memory is released. The
    // returned PEM is just as secret and is left to the caller.
    OPENSSL_cleanse(pkcs8->der.data(), pkcs8->der.size());
    return pem;
}

}  // namespace tarnwick::crypto
