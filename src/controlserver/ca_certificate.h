#pragma once

#include <string_view>

namespace tarnwick {

// PEM text of the certificate authority that issues the management system's client
// certificates: the only trust anchor of the control API. Chosen at build time (see
// cmake/TrustAnchor.cmake); may hold more than one certificate.
std::string_view compiled_ca_pem();

}  // namespace tarnwick
