/*
 * Turns PEM text into a list of DER certificates, or fails as a whole. parse_certificate_chain()
 * tests the size, splits the text, compares the number of sections with its own count of opening
 * lines, and then checks each section's label and content in order. One bad section rejects the
 * chain, so no partial result gets out.
 */
#include "controlserver/certificate_chain.h"

#include <string>

#include "core/try.h"
#include "crypto/certificate.h"
#include "crypto/pem.h"

namespace tarnwick {
namespace {

// Lines that open a PEM section; pem_sections() skips those it cannot read, and a chain
// must not lose a certificate that way.
std::size_t opened_sections(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        if (text.starts_with("-----BEGIN ")) ++count;
        const std::size_t end = text.find('\n');
        // A last line without a newline leaves an empty view, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return count;
}

}  // namespace

// Both limits are inclusive: 65536 bytes and 10 certificates pass, 65537 or 11 fail.
Result<void> check_chain_bounds(std::size_t pem_bytes, std::size_t certificates) {
    if (pem_bytes > max_chain_pem_bytes) {
        return fail("certificate chain of " + std::to_string(pem_bytes) + " bytes exceeds " +
                    std::to_string(max_chain_pem_bytes));
    }
    if (certificates > max_chain_certificates) {
        return fail("certificate chain of " + std::to_string(certificates) + " certificates exceeds " +
                    std::to_string(max_chain_certificates));
    }
    return {};
}

Result<std::vector<crypto::Der>> parse_certificate_chain(std::string_view pem) {
    // Checked before parsing, so an oversized body costs no decoding.
    TARNWICK_CHECK(check_chain_bounds(pem.size(), 0));
    std::vector<crypto::PemSection> sections = crypto::pem_sections(pem);
    // With three opening lines and one unreadable section this compares 2 with 3 and fails.
    if (sections.size() != opened_sections(pem)) return fail("malformed PEM section");
    TARNWICK_CHECK(check_chain_bounds(pem.size(), sections.size()));
    if (sections.empty()) return fail("no certificate");
    std::vector<crypto::Der> chain;
    chain.reserve(sections.size());
    for (crypto::PemSection& section : sections) {
        if (section.label != "CERTIFICATE") return fail("a " + section.label + " section in a certificate chain");
        TARNWICK_CHECK(crypto::parse_certificate(section.der));
        chain.push_back(std::move(section.der));
    }
    return chain;
}

}  // namespace tarnwick
