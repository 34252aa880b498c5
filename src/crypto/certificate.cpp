/*
 * Converts certificates between DER bytes and OpenSSL objects, clearing the thread's error queue
 * first so that a failure reports only its own reasons.
 */
#include "crypto/certificate.h"

#include <openssl/err.h>

namespace tarnwick::crypto {

Result<X509Ptr> parse_certificate(const Der& der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!certificate) return fail("Failed to parse certificate: " + openssl_error_text());
    // d2i_X509 moved p past what it parsed, so any other position than the end means extra bytes.
    if (p != der.data() + der.size()) return fail("Failed to parse certificate: trailing data");
    return certificate;
}

Result<Der> certificate_der(X509* certificate) {
    ERR_clear_error();
    // With no output buffer the call only measures.
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return fail("Failed to encode certificate: " + openssl_error_text());
    Der der(static_cast<std::size_t>(length));
    // i2d_X509 advances the pointer it is given, hence a separate variable.
    unsigned char* out = der.data();
    if (i2d_X509(certificate, &out) != length) return fail("Failed to encode certificate: " + openssl_error_text());
    return der;
}

}  // namespace tarnwick::crypto
