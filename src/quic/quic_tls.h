#pragma once

// The TLS side of the QUIC endpoint: server credentials per certificate generation and
// the per-connection GnuTLS session.

#include <memory>

#include <ngtcp2/ngtcp2_crypto.h>

#include "core/error.h"
#include "quic/quic_handles.h"

namespace tarnwick {
class RotatingCertResolver;
struct RotatingCertificate;
}

namespace tarnwick::quic {

// TLS 1.3 only, and without middlebox compatibility mode, which QUIC forbids.
inline constexpr const char* quic_tls_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1";

// GnuTLS credentials holding one certificate generation. Connections share it and keep
// it alive for their whole life, so a rotation never pulls the credentials from under
// a running handshake.
class ServerCredentials {
public:
    static Result<std::shared_ptr<const ServerCredentials>> create(const RotatingCertificate& certificate);

    gnutls_certificate_credentials_t get() const { return credentials_.get(); }

private:
    explicit ServerCredentials(GnutlsCertificateCredentialsPtr credentials) : credentials_(std::move(credentials)) {}

    GnutlsCertificateCredentialsPtr credentials_;
};

// The server half of one QUIC connection's handshake: ALPN "h3" and nothing else.
// `conn_ref` must outlive the session; ngtcp2 finds its connection through it.
Result<GnutlsSessionPtr> make_server_tls_session(gnutls_priority_t priority, const ServerCredentials& credentials,
                                                 ngtcp2_crypto_conn_ref* conn_ref);

// The priority cache every session of an endpoint shares.
Result<GnutlsPriorityPtr> make_quic_tls_priority();

// What the connections of one endpoint share for TLS: the priority cache, and the
// credentials of the current certificate generation, made anew once it rotated.
class ServerTlsContext {
public:
    static Result<std::unique_ptr<ServerTlsContext>> create(std::shared_ptr<RotatingCertResolver> certificates);

    // None before the resolver has a certificate, or when it cannot be presented.
    std::shared_ptr<const ServerCredentials> current_credentials();
    Result<GnutlsSessionPtr> make_session(const ServerCredentials& credentials, ngtcp2_crypto_conn_ref* conn_ref) const {
        return make_server_tls_session(priority_.get(), credentials, conn_ref);
    }

private:
    ServerTlsContext(std::shared_ptr<RotatingCertResolver> certificates, GnutlsPriorityPtr priority)
        : certificates_(std::move(certificates)), priority_(std::move(priority)) {}

    std::shared_ptr<RotatingCertResolver> certificates_;
    GnutlsPriorityPtr priority_;
    // The credentials of the certificate generation last seen, reused until it rotates.
    std::shared_ptr<const RotatingCertificate> credentials_source_;
    std::shared_ptr<const ServerCredentials> credentials_;
};

}  // namespace tarnwick::quic
