#pragma once

// The control API's TLS server configuration. OpenSSL types only, so that the HTTP layer
// and the certificate resolver can share it without pulling in Asio.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "crypto/openssl_handles.h"

namespace tarnwick {

// What the control server presents in a handshake: a certificate chain, end-entity
// first, and the private key of that first certificate.
struct ServerCertificate {
    std::vector<crypto::X509Ptr> chain;
    crypto::EvpPkeyPtr private_key;
};

// Asked afresh on every handshake, from any runtime thread, so a certificate installed
// while running is presented from the next handshake on; a handshake keeps the
// certificate it was given. Returning null, an empty chain or a key that does not match
// the first certificate fails that handshake.
using ServerCertificateSource = std::function<std::shared_ptr<const ServerCertificate>()>;

// Every certificate in `pem`, in order; sections of other kinds are skipped. An error if
// there is none or a certificate section does not parse.
Result<std::vector<crypto::X509Ptr>> parse_pem_certificates(std::string_view pem);

// The server context of the control API: TLS 1.3 only; a client certificate is required
// and verified against exactly the certificates of `trust_anchor_pem` (path, signature,
// validity period, client purpose); the server certificate comes from `source`. Sessions
// are never resumed, so every connection proves its certificate anew.
Result<crypto::SslCtxPtr> make_control_tls_context(std::string_view trust_anchor_pem,
                                                   ServerCertificateSource source);

// The same with the compiled-in certificate authority (compiled_ca_pem()) as trust anchor.
Result<crypto::SslCtxPtr> make_control_tls_context(ServerCertificateSource source);

}  // namespace tarnwick
