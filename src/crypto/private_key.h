#pragma once

#include "core/error.h"
#include "crypto/der.h"
#include "crypto/openssl_handles.h"

namespace tarnwick::crypto {

enum class PrivateKeyForm {
    pkcs8,  // PrivateKeyInfo, any algorithm
    pkcs1,  // RSAPrivateKey
    sec1,   // ECPrivateKey
};

// A private key in DER form together with the structure it is encoded in.
struct PrivateKeyDer {
    PrivateKeyForm form;
    Der der;

    friend bool operator==(const PrivateKeyDer&, const PrivateKeyDer&) = default;
};

// The key in `key` as an OpenSSL key object, ready to sign. Fails when the DER is not
// exactly one key of the stated form.
Result<EvpPkeyPtr> load_private_key(const PrivateKeyDer& key);

// The PKCS#8 DER of `key`'s private half.
Result<PrivateKeyDer> to_pkcs8(EVP_PKEY* key);

}  // namespace tarnwick::crypto
