#include "controlserver/tls_server_context.h"

#include <climits>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "controlserver/ca_certificate.h"

namespace tarnwick {

namespace {

using crypto::openssl_error_text;

// The certificate source lives in the SSL_CTX itself (ex_data), so it is released with
// the last reference to the context whoever holds it. Asio keeps its own callbacks in
// the context's app_data slot, hence a slot of our own.
void free_source(void*, void* source, CRYPTO_EX_DATA*, int, long, void*) {
    std::unique_ptr<ServerCertificateSource> owned(static_cast<ServerCertificateSource*>(source));
}

int source_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_source);
    return slot;
}

// OpenSSL's certificate callback, called in every handshake once the ClientHello is in
// (again after a HelloRetryRequest, hence the chain is replaced rather than added to).
// noexcept: an exception escaping a source is a programming error and ends the process.
int select_certificate(SSL* ssl, void* arg) noexcept {
    const auto& source = *static_cast<const ServerCertificateSource*>(arg);
    const std::shared_ptr<const ServerCertificate> certificate = source();
    if (!certificate || certificate->chain.empty() || !certificate->private_key) return 0;
    if (SSL_use_certificate(ssl, certificate->chain.front().get()) != 1) return 0;
    // Checks that the key belongs to the certificate just set.
    if (SSL_use_PrivateKey(ssl, certificate->private_key.get()) != 1) return 0;
    if (SSL_clear_chain_certs(ssl) != 1) return 0;
    for (std::size_t i = 1; i < certificate->chain.size(); ++i) {
        if (SSL_add1_chain_cert(ssl, certificate->chain[i].get()) != 1) return 0;
    }
    return 1;
}

}  // namespace

Result<std::vector<crypto::X509Ptr>> parse_pem_certificates(std::string_view pem) {
    if (pem.size() > INT_MAX) return fail("PEM text too large");
    ERR_clear_error();
    crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail(openssl_error_text());

    std::vector<crypto::X509Ptr> certificates;
    while (crypto::X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        certificates.push_back(std::move(certificate));
    }
    // The loop always ends in a failed read; only "no more sections" is the good ending.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
    } else if (last != 0) {
        return std::unexpected(Error(openssl_error_text()).context("malformed certificate in PEM"));
    }
    if (certificates.empty()) return fail("no certificate in PEM");
    return certificates;
}

Result<crypto::SslCtxPtr> make_control_tls_context(std::string_view trust_anchor_pem,
                                                   ServerCertificateSource source) {
    auto anchors = with_context(parse_pem_certificates(trust_anchor_pem), "trust anchor");
    if (!anchors) return std::unexpected(std::move(anchors.error()));

    ERR_clear_error();
    crypto::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    crypto::X509StorePtr store(X509_STORE_new());
    if (!context || !store) return fail(openssl_error_text());

    for (const crypto::X509Ptr& anchor : *anchors) {
        // The CA names also go into the CertificateRequest, to help clients that hold
        // several certificates pick the right one.
        if (X509_STORE_add_cert(store.get(), anchor.get()) != 1 ||
            SSL_CTX_add_client_CA(context.get(), anchor.get()) != 1) {
            return std::unexpected(Error(openssl_error_text()).context("trust anchor"));
        }
    }

    auto owned_source = std::make_unique<ServerCertificateSource>(std::move(source));
    const int slot = source_slot();
    if (slot < 0 || SSL_CTX_set_ex_data(context.get(), slot, owned_source.get()) != 1) {
        return fail(openssl_error_text());
    }
    ServerCertificateSource* const source_in_context = owned_source.release();

    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_num_tickets(context.get(), 0) != 1) {
        return fail(openssl_error_text());
    }
    SSL_CTX_set1_cert_store(context.get(), store.get());
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_cb(context.get(), select_certificate, source_in_context);
    return context;
}

Result<crypto::SslCtxPtr> make_control_tls_context(ServerCertificateSource source) {
    return make_control_tls_context(compiled_ca_pem(), std::move(source));
}

}  // namespace tarnwick
