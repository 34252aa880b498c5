#pragma once

// Owning handles for the C objects of the QUIC endpoint, so that every early return
// releases what was made so far.

#include <memory>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

namespace tarnwick::quic {

struct GnutlsSessionDeleter {
    void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using GnutlsSessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, GnutlsSessionDeleter>;

struct GnutlsCertificateCredentialsDeleter {
    void operator()(gnutls_certificate_credentials_t credentials) const {
        gnutls_certificate_free_credentials(credentials);
    }
};
using GnutlsCertificateCredentialsPtr =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, GnutlsCertificateCredentialsDeleter>;

struct GnutlsPriorityDeleter {
    void operator()(gnutls_priority_t priority) const { gnutls_priority_deinit(priority); }
};
using GnutlsPriorityPtr = std::unique_ptr<std::remove_pointer_t<gnutls_priority_t>, GnutlsPriorityDeleter>;

struct NgtcpConnDeleter {
    void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};
using NgtcpConnPtr = std::unique_ptr<ngtcp2_conn, NgtcpConnDeleter>;

}  // namespace tarnwick::quic
