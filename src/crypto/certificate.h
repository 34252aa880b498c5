#pragma once

#include "core/error.h"
#include "crypto/der.h"
#include "crypto/openssl_handles.h"

namespace tarnwick::crypto {

// The certificate encoded in `der`; fails unless `der` is exactly one certificate.
Result<X509Ptr> parse_certificate(const Der& der);

// The DER encoding of `certificate`.
Result<Der> certificate_der(X509* certificate);

}  // namespace tarnwick::crypto
