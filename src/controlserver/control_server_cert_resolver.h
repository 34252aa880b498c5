#pragma once

// The control API's own server certificate: a signed chain installed through "/cert"
// and kept in "cert.pem", or a self-signed certificate made at start-up.

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "config/config.h"
#include "core/atomic_value.h"
#include "core/error.h"
#include "crypto/der.h"
#include "crypto/openssl_handles.h"
#include "crypto/private_key.h"

namespace tarnwick {

// A certificate chain together with the key that signs for its first certificate.
// Immutable once made, so handshakes on any thread can share one.
struct CertifiedKey {
    std::vector<crypto::Der> chain_der;   // end-entity first
    std::vector<crypto::X509Ptr> chain;   // the same certificates, parsed
    crypto::EvpPkeyPtr key;

    // Parses `chain_der` (at least one certificate) and pairs it with `key`. Does not
    // check that the key fits; see ControlServerCertResolver::certificate_matches_private_key.
    static Result<CertifiedKey> make(std::vector<crypto::Der> chain_der, crypto::EvpPkeyPtr key);
};

// Makes `certified` the certificate, chain and key of one connection or of a context,
// for the TLS layer's per-handshake certificate callback. OpenSSL takes its own
// references, so `certified` may be released afterwards.
Result<void> use_certified_key(SSL* ssl, const CertifiedKey& certified);
Result<void> use_certified_key(SSL_CTX* ctx, const CertifiedKey& certified);

class ControlServerCertResolver {
public:
    // The certificate file of production use, relative to the executable's directory.
    static constexpr std::string_view default_cert_file = "cert.pem";

    // Loads the chain in `cert_file` if a network ID is configured and the chain is for
    // the configuration's key; otherwise deletes `cert_file` and makes a self-signed
    // certificate. Fails only when the self-signed certificate cannot be made.
    static Result<std::shared_ptr<ControlServerCertResolver>> create(const Config& config,
                                                                     std::filesystem::path cert_file);

    // The certified key to present now. Lock-free; the snapshot stays valid for as
    // long as the caller holds it, whatever install() does meanwhile.
    std::shared_ptr<const CertifiedKey> current() const { return cert_.load(); }

    // Presents `chain` (DER, end-entity first) from the next handshake on. The caller
    // has checked it with certificate_matches_private_key.
    Result<void> install(std::vector<crypto::Der> chain);

    // True while the certificate presented is the one made at start-up.
    bool self_signed() const { return self_signed_.load(std::memory_order_acquire); }

    const crypto::PrivateKeyDer& private_key() const { return private_key_; }
    const std::filesystem::path& cert_file() const { return cert_file_; }

    // PEM text (label PUBLIC KEY) of the public half of `key`.
    static Result<std::string> public_key_pem(const crypto::PrivateKeyDer& key);

    // Succeeds when `key` is the private half of the first certificate of `chain`, as
    // a TLS server would accept them; otherwise "Certificate does not match the
    // provided key pair: <reason>". The chain is not validated against any authority.
    static Result<void> certificate_matches_private_key(const crypto::PrivateKeyDer& key,
                                                        std::span<const crypto::Der> chain);

private:
    struct Token {
        explicit Token() = default;
    };

public:
    // For create() only; the token keeps other callers out while make_shared can call it.
    ControlServerCertResolver(Token, crypto::PrivateKeyDer private_key, bool self_signed, CertifiedKey cert,
                              std::filesystem::path cert_file);
    ControlServerCertResolver(const ControlServerCertResolver&) = delete;
    ControlServerCertResolver& operator=(const ControlServerCertResolver&) = delete;

private:
    crypto::PrivateKeyDer private_key_;
    std::atomic<bool> self_signed_;
    AtomicValue<CertifiedKey> cert_;
    std::filesystem::path cert_file_;
};

}  // namespace tarnwick
