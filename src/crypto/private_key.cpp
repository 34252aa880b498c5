/*
 * Loads DER private keys into OpenSSL objects and encodes such objects as PKCS#8. The stated form,
 * not the bytes, selects the parser, and both directions report failures from a freshly cleared
 * error queue.
 */
#include "crypto/private_key.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace tarnwick::crypto {
Result<EvpPkeyPtr> load_private_key(const PrivateKeyDer& key) {
    ERR_clear_error();
    const unsigned char* p = key.der.data();
    const auto length = static_cast<long>(key.der.size());
    EvpPkeyPtr loaded;
    switch (key.form) {
        case PrivateKeyForm::pkcs8: {
            Pkcs8PrivKeyInfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
            // PKCS#8 takes two steps: the wrapper is parsed first, then turned into a key. If
            // either fails, `loaded` stays null and is reported below.
            if (info) loaded.reset(EVP_PKCS82PKEY(info.get()));
            break;
        }
        case PrivateKeyForm::pkcs1: loaded.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length)); break;
        case PrivateKeyForm::sec1: loaded.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length)); break;
    }
    if (!loaded) return fail("Failed to load private key: " + openssl_error_text());
    // Each parser advanced p past the structure it read.
    if (p != key.der.data() + key.der.size()) return fail("Failed to load private key: trailing data");
    return loaded;
}

Result<PrivateKeyDer> to_pkcs8(EVP_PKEY* key) {
    ERR_clear_error();
    Pkcs8PrivKeyInfoPtr info(EVP_PKEY2PKCS8(key));
    if (!info) return fail("Failed to encode private key: " + openssl_error_text());
    // A null pointer makes OpenSSL allocate the buffer, which this function must then free.
    unsigned char* raw = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &raw);
    if (length <= 0) return fail("Failed to encode private key: " + openssl_error_text());
    PrivateKeyDer out{PrivateKeyForm::pkcs8, Der(raw, raw + length)};
    // The buffer holds the plain key, so it is wiped as it is freed, once the copy is made.
    OPENSSL_clear_free(raw, static_cast<std::size_t>(length));
    return out;
}

}  // namespace tarnwick::crypto
