#pragma once

// The certificate chain of the control server as the management system hands it over in
// "/cert" and as "cert.pem" keeps it. Only text and DER here, so that the fuzz build can
// compile it without the rest of the control server.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "crypto/der.h"

namespace tarnwick {

// A real chain is the agent's certificate and a few intermediates. The chain goes out in
// every handshake, before the client has proved anything, and past OpenSSL's default of
// 100 KiB clients refuse it; so anything longer is refused instead of stored.
inline constexpr std::size_t max_chain_certificates = 10;
inline constexpr std::size_t max_chain_pem_bytes = 64 * 1024;

// The certificates of `pem` in order (end-entity first), each checked to be one X.509
// certificate. Fails when the text exceeds the bounds above, holds no certificate, or
// holds a section that is not a well-formed CERTIFICATE. Text between sections is ignored.
Result<std::vector<crypto::Der>> parse_certificate_chain(std::string_view pem);

// The bounds alone: a chain of `certificates` in `pem_bytes` of text.
Result<void> check_chain_bounds(std::size_t pem_bytes, std::size_t certificates);

}  // namespace tarnwick
