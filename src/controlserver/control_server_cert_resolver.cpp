/*
 * Supplies the certificate chain and private key that a TLS server presents, built from the
 * configured key and a PEM file, with a self-signed certificate as the fallback. create() tries
 * the stored chain first and makes a new certificate if any step of loading fails. Both paths end
 * in CertifiedKey::make, which parses the chain once so that use_certified_key can hand it to a
 * connection or a context. install() later swaps in a new chain under the same private key.
 */
#include "controlserver/control_server_cert_resolver.h"

#include <system_error>
#include <utility>

#include <openssl/err.h>

#include "controlserver/certificate_chain.h"
#include "core/logging.h"
#include "core/try.h"
#include "crypto/certificate.h"
#include "crypto/pem.h"
#include "crypto/public_key.h"
#include "crypto/self_signed_certificate.h"
#include "platform/secret_file.h"

namespace tarnwick {
namespace {

constexpr std::string_view log_target = "tarnwick::controlserver";

// A second owner of `key`, so that a new certified key can share the prepared key.
crypto::EvpPkeyPtr share(EVP_PKEY* key) {
    // The returned pointer frees one reference when it is destroyed, so one is added first;
    // without it the key would be freed while its first owner still holds it.
    EVP_PKEY_up_ref(key);
    return crypto::EvpPkeyPtr(key);
}

// Any failure here, from an unreadable file to a chain that belongs to another key, comes back as
// an error, and create() then falls back to a self-signed certificate.
Result<CertifiedKey> load_chain(const std::filesystem::path& cert_file, const crypto::PrivateKeyDer& private_key) {
    TARNWICK_TRY(text, platform::read_regular_file(cert_file));
    std::vector<crypto::Der> chain = crypto::certificates(text);
    if (chain.empty()) return fail("No certificates found in file");
    // Longer than "/cert" accepts (an older version stored it, or a hand did): it would
    // bloat or break every handshake.
    if (auto bounded = check_chain_bounds(text.size(), chain.size()); !bounded) {
        logging::logger(log_target)->error("Stored certificate refused: {}", bounded.error().to_string());
        return std::unexpected(std::move(bounded.error()));
    }
    // Checked before the result is built, because CertifiedKey::make parses the certificates but
    // does not compare them with the key.
    TARNWICK_CHECK(ControlServerCertResolver::certificate_matches_private_key(private_key, chain));
    TARNWICK_TRY(key, crypto::load_private_key(private_key));
    return CertifiedKey::make(std::move(chain), std::move(key));
}

Result<CertifiedKey> make_self_signed(const crypto::PrivateKeyDer& private_key,
                                      const std::filesystem::path& cert_file) {
    // Loaded before the file is removed, so a key that cannot be read returns an error and leaves
    // the file in place.
    TARNWICK_TRY(key, crypto::load_private_key(private_key));
    // A file that did not fit must not be tried again at the next start.
    std::error_code ignored;
    // The error is dropped because the file is often simply absent, and a failed removal need not
    // prevent the new certificate from being used.
    std::filesystem::remove(cert_file, ignored);
    TARNWICK_TRY(certificate, crypto::make_self_signed_certificate(key.get()));
    TARNWICK_TRY(der, crypto::certificate_der(certificate.get()));
    std::vector<crypto::Der> chain;
    chain.push_back(std::move(der));
    return CertifiedKey::make(std::move(chain), std::move(key));
}

// OpenSSL's setters return 1 on success; every other value becomes an error with the library's
// queued text. Callers clear the queue first so that the text does not come from an earlier,
// unrelated failure.
Result<void> openssl_step(int ok, std::string_view what) {
    if (ok == 1) return {};
    return fail(std::string(what) + ": " + crypto::openssl_error_text());
}

}  // namespace

// Takes ownership of the chain and key. The result holds at least one certificate and a non-null
// key, which lets use_certified_key call front() unchecked. One certificate that does not parse
// fails the whole chain.
Result<CertifiedKey> CertifiedKey::make(std::vector<crypto::Der> chain_der, crypto::EvpPkeyPtr key) {
    if (chain_der.empty()) return fail("Empty certificate chain");
    if (!key) return fail("No private key for the certificate chain");
    std::vector<crypto::X509Ptr> chain;
    chain.reserve(chain_der.size());
    for (const crypto::Der& der : chain_der) {
        TARNWICK_TRY(certificate, crypto::parse_certificate(der));
        chain.push_back(std::move(certificate));
    }
    // Both forms are kept in the same order: chain[i] is the parsed chain_der[i], with the
    // server's own certificate at index 0.
    return CertifiedKey{std::move(chain_der), std::move(chain), std::move(key)};
}

// The certificate goes first because OpenSSL attaches the chain to the current certificate and
// compares a key set afterwards with it. A failure midway leaves the connection partly configured.
Result<void> use_certified_key(SSL* ssl, const CertifiedKey& certified) {
    ERR_clear_error();
    TARNWICK_CHECK(openssl_step(SSL_use_certificate(ssl, certified.chain.front().get()), "Failed to use certificate"));
    // Drops intermediates set earlier, which would otherwise be sent along with the new ones.
    TARNWICK_CHECK(openssl_step(static_cast<int>(SSL_clear_chain_certs(ssl)), "Failed to clear certificate chain"));
    // Index 0 is already set as the certificate, so a chain of three adds entries 1 and 2. The
    // add1 call takes its own reference, leaving `certified` the owner of its certificates.
    for (std::size_t i = 1; i < certified.chain.size(); ++i) {
        TARNWICK_CHECK(openssl_step(static_cast<int>(SSL_add1_chain_cert(ssl, certified.chain[i].get())),
                                    "Failed to add chain certificate"));
    }
    return openssl_step(SSL_use_PrivateKey(ssl, certified.key.get()), "Failed to use private key");
}

// Same order as for a single connection, but set on the context, from which connections created
// later inherit it.
Result<void> use_certified_key(SSL_CTX* ctx, const CertifiedKey& certified) {
    ERR_clear_error();
    TARNWICK_CHECK(
        openssl_step(SSL_CTX_use_certificate(ctx, certified.chain.front().get()), "Failed to use certificate"));
    TARNWICK_CHECK(openssl_step(static_cast<int>(SSL_CTX_clear_chain_certs(ctx)), "Failed to clear certificate chain"));
    for (std::size_t i = 1; i < certified.chain.size(); ++i) {
        TARNWICK_CHECK(openssl_step(static_cast<int>(SSL_CTX_add1_chain_cert(ctx, certified.chain[i].get())),
                                    "Failed to add chain certificate"));
    }
    return openssl_step(SSL_CTX_use_PrivateKey(ctx, certified.key.get()), "Failed to use private key");
}

ControlServerCertResolver::ControlServerCertResolver(Token, crypto::PrivateKeyDer private_key, bool self_signed,
                                                     CertifiedKey cert, std::filesystem::path cert_file)
    : private_key_(std::move(private_key)),
      self_signed_(self_signed),
      cert_(std::move(cert)),
      cert_file_(std::move(cert_file)) {}

Result<std::shared_ptr<ControlServerCertResolver>> ControlServerCertResolver::create(const Config& config,
                                                                                     std::filesystem::path cert_file) {
    crypto::PrivateKeyDer private_key = config.private_key();

    // A certificate signed for an earlier registration must not outlive it.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as existing and is
    // itself removed below.
    const auto status = std::filesystem::symlink_status(cert_file, ec);
    const bool cert_file_exists = !ec && status.type() != std::filesystem::file_type::not_found;
    if (!config.network_id() && cert_file_exists) {
        logging::logger(log_target)->error("No harrowmere network ID has been configured, removing existing certificate");
        std::filesystem::remove(cert_file, ec);
    }

    // With the file removed above, loading fails and control falls through to the self-signed
    // branch.
    if (auto loaded = load_chain(cert_file, private_key)) {
        return std::make_shared<ControlServerCertResolver>(Token{}, std::move(private_key), false, std::move(*loaded),
                                                           std::move(cert_file));
    }
    // Also deletes the certificate file that could not be loaded.
    TARNWICK_TRY(self_signed, make_self_signed(private_key, cert_file));
    return std::make_shared<ControlServerCertResolver>(Token{}, std::move(private_key), true, std::move(self_signed),
                                                       std::move(cert_file));
}

Result<void> ControlServerCertResolver::install(std::vector<crypto::Der> chain) {
    // The new chain shares the key now in use. If a certificate does not parse, this returns early
    // and the current one stays in service. The chain is not compared with the key here;
    // certificate_matches_private_key does that.
    TARNWICK_TRY(certified, CertifiedKey::make(std::move(chain), share(cert_.load()->key.get())));
    cert_.store(std::move(certified));
    // Cleared after the store, with release order, so that a thread that reads false with acquire
    // order also sees the new chain.
    self_signed_.store(false, std::memory_order_release);
    return {};
}

Result<std::string> ControlServerCertResolver::public_key_pem(const crypto::PrivateKeyDer& key) {
    TARNWICK_TRY(loaded, crypto::load_private_key(key));
    return crypto::public_key_pem(loaded.get());
}

// Gives every failure the same opening words, followed by the reason, whether the key, a
// certificate or the pairing is at fault.
Result<void> ControlServerCertResolver::certificate_matches_private_key(const crypto::PrivateKeyDer& key,
                                                                        std::span<const crypto::Der> chain) {
    const auto mismatch = [](const std::string& reason) {
        return fail("Certificate does not match the provided key pair: " + reason);
    };
    if (chain.empty()) return mismatch("no certificate");
    auto loaded = crypto::load_private_key(key);
    if (!loaded) return mismatch(loaded.error().to_string());
    // make() takes ownership of its vector, while the span only borrows the caller's certificates.
    std::vector<crypto::Der> copy(chain.begin(), chain.end());
    auto certified = CertifiedKey::make(std::move(copy), std::move(*loaded));
    if (!certified) return mismatch(certified.error().to_string());

    // A server context without client authentication, used only for OpenSSL's own
    // judgement of the pair: it refuses a key of another type or another public key.
    ERR_clear_error();
    crypto::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return mismatch(crypto::openssl_error_text());
    bool accepted = SSL_CTX_use_certificate(ctx.get(), certified->chain.front().get()) == 1;
    // Stops at the first refusal, so the error text below describes that step.
    for (std::size_t i = 1; accepted && i < certified->chain.size(); ++i) {
        accepted = SSL_CTX_add1_chain_cert(ctx.get(), certified->chain[i].get()) == 1;
    }
    accepted = accepted && SSL_CTX_use_PrivateKey(ctx.get(), certified->key.get()) == 1 &&
               SSL_CTX_check_private_key(ctx.get()) == 1;
    if (!accepted) return mismatch(crypto::openssl_error_text());
    return {};
}

}  // namespace tarnwick
