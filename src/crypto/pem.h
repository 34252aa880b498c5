#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/der.h"
#include "crypto/private_key.h"

namespace tarnwick::crypto {

// One "-----BEGIN <label>-----" ... "-----END <label>-----" section of PEM text.
struct PemSection {
    std::string label;
    Der der;
};

// Every well-formed section of `text` in order. Text between sections is ignored;
// a section without a matching END line, with encapsulated headers or with a body
// that is not base64 is skipped.
std::vector<PemSection> pem_sections(std::string_view text);

// The first private-key section: PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA PRIVATE KEY")
// or SEC1 ("EC PRIVATE KEY"), as read; the DER is not checked to be a usable key.
std::optional<PrivateKeyDer> first_private_key(std::string_view text);

// Every CERTIFICATE section, in file order.
std::vector<Der> certificates(std::string_view text);

// `der` as a PEM section with `label`, base64 in lines of 64 characters.
std::string to_pem(std::string_view label, const Der& der);

}  // namespace tarnwick::crypto
