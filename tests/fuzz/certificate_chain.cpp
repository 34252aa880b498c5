#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controlserver/certificate_chain.h"
#include "crypto/certificate.h"
#include "crypto/pem.h"

// The body of POST /cert comes from the network and is stored for every later start. An
// accepted chain keeps to the bounds, holds only certificates, and written back as PEM
// reads as the same chain.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto chain = tarnwick::parse_certificate_chain(body);
    if (!chain) return 0;
    if (chain->empty() || chain->size() > tarnwick::max_chain_certificates || size > tarnwick::max_chain_pem_bytes) {
        std::fprintf(stderr, "accepted a chain of %zu certificates in %zu bytes\n", chain->size(), size);
        std::abort();
    }
    std::string written;
    for (const tarnwick::crypto::Der& der : *chain) {
        if (!tarnwick::crypto::parse_certificate(der)) {
            std::fprintf(stderr, "accepted a certificate that does not parse\n");
            std::abort();
        }
        written += tarnwick::crypto::to_pem("CERTIFICATE", der);
    }
    auto again = tarnwick::parse_certificate_chain(written);
    if (!again || *again != *chain) {
        std::fprintf(stderr, "the chain written back as PEM reads differently\n");
        std::abort();
    }
    return 0;
}
