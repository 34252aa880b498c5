/*
 * Builds a self-signed X.509 certificate in memory: version, serial, validity, optional DNS names,
 * subject and issuer, public key, and finally the signature. Each step that fails returns at once
 * with OpenSSL's queued reasons, and the owning handles release what was built so far.
 */
#include "crypto/self_signed_certificate.h"

#include <ctime>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>

namespace tarnwick::crypto {
namespace {

constexpr int serial_bits = 128;

}  // namespace

Result<X509Ptr> make_self_signed_certificate(EVP_PKEY* key, std::chrono::system_clock::time_point now) {
    return make_self_signed_certificate(key, SelfSignedOptions{}, now);
}

Result<X509Ptr> make_self_signed_certificate(EVP_PKEY* key, const SelfSignedOptions& options,
                                             std::chrono::system_clock::time_point now) {
    ERR_clear_error();
    const auto failed = [] { return fail("Failed to make self-signed certificate: " + openssl_error_text()); };

    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) return failed();

    // The top bit is set so that every serial has the same length.
    BignumPtr serial(BN_new());
    if (!serial || BN_rand(serial.get(), serial_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))) {
        return failed();
    }

    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Both ends are offsets from the same `seconds`, not from the current clock. With the
    // defaults, the period runs from one day before it to 365 days after, 366 days in all.
    if (!X509_time_adj_ex(X509_getm_notBefore(certificate.get()), -options.days_before, 0, &seconds) ||
        !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), options.days_after, 0, &seconds)) {
        return failed();
    }

    if (!options.dns_names.empty()) {
        std::string names;
        // Builds OpenSSL's configuration syntax: names a and b become "DNS:a,DNS:b".
        for (const auto& dns : options.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // The certificate is its own issuer, so it fills both roles.
        X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
        X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str()));
        // Position -1 appends. The certificate takes a copy, so `extension` still frees its own
        // object.
        if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1) return failed();
    }

    // This name belongs to the certificate and must not be freed. The issuer is copied from it, so
    // the common name has to be added first.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const std::string common_name(self_signed_common_name);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 || X509_set_pubkey(certificate.get(), key) != 1) {
        return failed();
    }

    // Ed25519 and Ed448 do their own hashing, and OpenSSL refuses a separate digest for them.
    const bool signs_whole_message = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
    // Signing comes last because the signature covers all the fields set above. Success returns
    // the signature's length, not 1.
    if (X509_sign(certificate.get(), key, signs_whole_message ? nullptr : EVP_sha256()) <= 0) return failed();
    return certificate;
}

}  // namespace tarnwick::crypto
