/*
 * Builds the GnuTLS objects a server handshake needs and reuses the costly ones. A context is
 * created once with a parsed priority cache; for a connection, current_credentials() turns the
 * resolver's certificate into credentials, and a session is then configured from both. The session
 * refers to the credentials and the connection reference by plain pointer, so whoever holds the
 * session must keep both alive. Failures come back as a Result with the GnuTLS message, except in
 * current_credentials(), which logs and returns null.
 */
#include "quic/quic_tls.h"

#include <cstring>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "certs/rotating_cert_resolver.h"
#include "quic/quic_log.h"

namespace tarnwick::quic {
namespace {

// Not a string literal, so there is no terminating zero and sizeof gives 2, the exact length
// offered and compared below.
constexpr unsigned char alpn_h3[] = {'h', '3'};

std::string gnutls_message(const char* what, int code) {
    return std::string(what) + ": " + gnutls_strerror(code);
}

// The datum borrows the vector's memory, so the vector must outlive its use. The cast is there
// because gnutls_datum_t has no const form; callers pass it only as input.
gnutls_datum_t datum_of(const std::vector<unsigned char>& bytes) {
    return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// GNUTLS_ALPN_MANDATORY refuses a client whose protocols do not match, but lets a
// client that sends no ALPN at all through, so the choice is checked once the hello
// has been read.
int require_h3_after_client_hello(gnutls_session_t session, unsigned int, unsigned int, unsigned int,
                                  const gnutls_datum_t*) {
    gnutls_datum_t selected{};
    // The size is checked before memcmp, so a shorter protocol name is never read past its end.
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size != sizeof(alpn_h3) ||
        std::memcmp(selected.data, alpn_h3, sizeof(alpn_h3)) != 0) {
        // A nonzero result from the hook makes the handshake fail with this code.
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

}  // namespace

Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::create(const RotatingCertificate& certificate) {
    // A DER blob holds one certificate; the resolver makes exactly one self-signed one.
    if (certificate.chain_der.size() != 1) {
        return fail("expected exactly one certificate, got " + std::to_string(certificate.chain_der.size()));
    }
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) {
        return fail(gnutls_message("allocating TLS credentials", rv));
    }
    // Owned from here on, so a failure to load the key below frees the credentials.
    GnutlsCertificateCredentialsPtr credentials(raw);
    auto cert = datum_of(certificate.chain_der.front());
    auto key = datum_of(certificate.private_key.der);
    // Only a negative value is an error: on success GnuTLS may return the index of the loaded
    // pair.
    if (int rv = gnutls_certificate_set_x509_key_mem(credentials.get(), &cert, &key, GNUTLS_X509_FMT_DER); rv < 0) {
        return fail(gnutls_message("loading the certificate and key into TLS", rv));
    }
    return std::shared_ptr<const ServerCredentials>(new ServerCredentials(std::move(credentials)));
}

Result<GnutlsPriorityPtr> make_quic_tls_priority() {
    gnutls_priority_t raw = nullptr;
    if (int rv = gnutls_priority_init(&raw, quic_tls_priority, nullptr); rv != 0) {
        return fail(gnutls_message("parsing the TLS priority string", rv));
    }
    return GnutlsPriorityPtr(raw);
}

Result<GnutlsSessionPtr> make_server_tls_session(gnutls_priority_t priority, const ServerCredentials& credentials,
                                                 ngtcp2_crypto_conn_ref* conn_ref) {
    gnutls_session_t raw = nullptr;
    // Without tickets no client can resume a session. QUIC does not use the EndOfEarlyData message
    // of TLS, hence the last flag.
    if (int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
        return fail(gnutls_message("creating a TLS session", rv));
    }
    GnutlsSessionPtr session(raw);
    if (int rv = gnutls_priority_set(session.get(), priority); rv != 0) {
        return fail(gnutls_message("setting the TLS priorities", rv));
    }
    if (ngtcp2_crypto_gnutls_configure_server_session(session.get()) != 0) {
        return fail("configuring the TLS session for QUIC failed");
    }
    gnutls_session_set_ptr(session.get(), conn_ref);
    if (int rv = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials.get()); rv != 0) {
        return fail(gnutls_message("setting the TLS credentials", rv));
    }
    gnutls_datum_t h3{const_cast<unsigned char*>(alpn_h3), sizeof(alpn_h3)};
    if (int rv = gnutls_alpn_set_protocols(session.get(), &h3, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
        return fail(gnutls_message("setting ALPN", rv));
    }
    // The hook runs after the hello was processed, since the ALPN choice does not exist before
    // that.
    gnutls_handshake_set_hook_function(session.get(), GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       require_h3_after_client_hello);
    return session;
}

Result<std::unique_ptr<ServerTlsContext>> ServerTlsContext::create(std::shared_ptr<RotatingCertResolver> certificates) {
    auto priority = make_quic_tls_priority();
    if (!priority) return std::unexpected(std::move(priority.error()));
    return std::unique_ptr<ServerTlsContext>(new ServerTlsContext(std::move(certificates), std::move(*priority)));
}

std::shared_ptr<const ServerCredentials> ServerTlsContext::current_credentials() {
    auto certificate = certificates_->resolve();
    if (!certificate) return nullptr;
    // Compares pointers, not contents. Holding the old certificate in credentials_source_ keeps
    // its address from being reused by a new one, which would look unchanged.
    if (certificate != credentials_source_) {
        auto credentials = ServerCredentials::create(*certificate);
        if (!credentials) {
            log()->error("cannot present the current certificate: {}", credentials.error().to_string());
            // The cached pair stays as it was, so the next call tries the new certificate again.
            return nullptr;
        }
        credentials_ = std::move(*credentials);
        credentials_source_ = std::move(certificate);
    }
    return credentials_;
}

}  // namespace tarnwick::quic
