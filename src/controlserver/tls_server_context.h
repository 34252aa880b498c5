#pragma once

// The control API's TLS server configuration. OpenSSL types only, so that the HTTP layer
// and the certificate resolver can share it without pulling in Asio.

#include <functional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "crypto/openssl_handles.h"

namespace tarnwick {

// Sets the certificate, chain and private key that the control server presents on
// `ssl`. Called afresh on every handshake (from any runtime thread) once the ClientHello
// is in, so a certificate installed while running is presented from the next handshake
// on, while a handshake keeps what it was given. It may be called twice in one handshake
// and must then replace, not add to, the chain. An error fails that handshake only.
// ControlServerCertResolver's current() and use_certified_key() make one.
using CertificateSelector = std::function<Result<void>(SSL* ssl)>;

// Every certificate in `pem`, in order; sections of other kinds are skipped. An error if
// there is none or a certificate section does not parse.
Result<std::vector<crypto::X509Ptr>> parse_pem_certificates(std::string_view pem);

// The server context of the control API: TLS 1.3 only; a client certificate is required
// and verified against exactly the certificates of `trust_anchor_pem` (path, signature,
// validity period, client purpose), and its own certificate must be an end entity's (not
// CA:TRUE) whose key usage, if present, includes digitalSignature and whose extended key
// usage, if present, includes clientAuth; the server certificate is set by `select_certificate`.
// Sessions are never resumed, so every connection proves its certificate anew.
Result<crypto::SslCtxPtr> make_control_tls_context(std::string_view trust_anchor_pem,
                                                   CertificateSelector select_certificate);

// The same with the compiled-in certificate authority (compiled_ca_pem()) as trust anchor.
Result<crypto::SslCtxPtr> make_control_tls_context(CertificateSelector select_certificate);

}  // namespace tarnwick
