#include "controlserver/tls_server_context.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "controlserver/ca_certificate.h"

namespace tarnwick {

namespace {

using crypto::openssl_error_text;

// The selector lives in the SSL_CTX itself (ex_data), so it is released with the last
// reference to the context, whoever holds that. Asio keeps its own callbacks in the
// context's app_data slot, hence a slot of our own.
void free_selector(void*, void* selector, CRYPTO_EX_DATA*, int, long, void*) {
    std::unique_ptr<CertificateSelector> owned(static_cast<CertificateSelector*>(selector));
}

int selector_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_selector);
    return slot;
}

// OpenSSL's certificate callback. noexcept: an exception escaping a selector is a
// programming error and ends the process. The selector's error is not logged: a failed
// handshake is the client's to see.
int on_certificate_request(SSL* ssl, void* arg) noexcept {
    const auto& selector = *static_cast<const CertificateSelector*>(arg);
    return selector(ssl) ? 1 : 0;
}

// A management client's own certificate must be one for a client: not an authority's,
// and not restricted to other uses. Either extension may be absent, which restricts nothing.
bool end_entity_for_client_auth(X509* certificate) {
    const std::uint32_t flags = X509_get_extension_flags(certificate);
    // X509_check_ca alone overlooks CA:TRUE when key usage lacks keyCertSign.
    if ((flags & EXFLAG_CA) || X509_check_ca(certificate) != 0) return false;
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE)) return false;
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(certificate) & XKU_SSL_CLIENT)) return false;
    return true;
}

// Replaces OpenSSL's chain verification for client certificates: the path to a trust
// anchor first (intermediates the client sends are welcome), then the end-entity rules,
// which OpenSSL's client purpose does not check.
int verify_client_chain(X509_STORE_CTX* store, void*) noexcept {
    if (X509_verify_cert(store) != 1) return 0;
    if (!end_entity_for_client_auth(X509_STORE_CTX_get0_cert(store))) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
        return 0;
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
                                                   CertificateSelector select_certificate) {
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

    auto owned_selector = std::make_unique<CertificateSelector>(std::move(select_certificate));
    const int slot = selector_slot();
    if (slot < 0 || SSL_CTX_set_ex_data(context.get(), slot, owned_selector.get()) != 1) {
        return fail(openssl_error_text());
    }
    CertificateSelector* const selector_in_context = owned_selector.release();

    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_num_tickets(context.get(), 0) != 1) {
        return fail(openssl_error_text());
    }
    SSL_CTX_set1_cert_store(context.get(), store.get());
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(context.get(), verify_client_chain, nullptr);
    SSL_CTX_set_cert_cb(context.get(), on_certificate_request, selector_in_context);
    return context;
}

Result<crypto::SslCtxPtr> make_control_tls_context(CertificateSelector select_certificate) {
    return make_control_tls_context(compiled_ca_pem(), std::move(select_certificate));
}

}  // namespace tarnwick
