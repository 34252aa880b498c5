/*
 * Hands out a self-signed certificate and replaces it once it reaches the rotation interval.
 * Nothing runs in the background: a request that finds no certificate, or one too old, builds the
 * next from the same private key and stores it. Age is measured on the monotonic clock and
 * validity dates come from the wall clock, so setting the system time does not disturb rotation.
 */
#include "certs/rotating_cert_resolver.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "core/try.h"
#include "crypto/certificate.h"
#include "crypto/pem.h"
#include "crypto/self_signed_certificate.h"
#include "crypto/sha256.h"

namespace tarnwick {
namespace {

auto log() { return logging::logger("tarnwick::rotating_cert_resolver"); }

// Fourteen days in all, the most a pinned-by-hash certificate may be valid for.
constexpr int days_before = 1;
// One day back and thirteen ahead make the fourteen. The day back lets clients whose clocks run
// slightly behind accept a new certificate.
constexpr int days_after = 13;

}  // namespace

RotatingCertResolver::RotatingCertResolver(crypto::PrivateKeyDer private_key, MonotonicClock monotonic, WallClock wall)
    : private_key_(std::move(private_key)), monotonic_(std::move(monotonic)), wall_(std::move(wall)) {}

Result<std::shared_ptr<const RotatingCertificate>> RotatingCertResolver::get_current_cert() {
    const auto now = monotonic_();
    if (auto current = current_cert_.load(); current && now - current->made_at < rotation_interval) return current;

    log()->info("Rotating certificate");
    // A failure returns here before the store, so the previous certificate stays in place and the
    // next call tries again.
    TARNWICK_TRY(certificate, make_certificate(now));
    current_cert_.store(certificate);
    log()->info("Certificate rotated successfully");
    return certificate;
}

Result<std::shared_ptr<const RotatingCertificate>> RotatingCertResolver::make_certificate(
    std::chrono::steady_clock::time_point now) const {
    TARNWICK_TRY(key, crypto::load_private_key(private_key_));
    const crypto::SelfSignedOptions options{.days_before = days_before, .days_after = days_after, .dns_names = {dns_name}};
    TARNWICK_TRY(x509, crypto::make_self_signed_certificate(key.get(), options, wall_()));
    TARNWICK_TRY(der, crypto::certificate_der(x509.get()));
    // The hash covers the DER bytes of the whole certificate, so it changes with each rotation
    // even though the key does not.
    TARNWICK_TRY(digest, crypto::sha256(der));
    // The chain goes through PEM and back, as the TLS layer will read it: what the
    // handshake presents is then exactly what was hashed.
    auto chain = crypto::certificates(crypto::to_pem("CERTIFICATE", der));
    if (chain.size() != 1 || chain.front() != der) return fail("Failed to read back the rotated certificate");
    return std::make_shared<const RotatingCertificate>(
        RotatingCertificate{std::move(chain), private_key_, crypto::to_hex(digest), now});
}

std::string RotatingCertResolver::debug_string() const {
    const auto current = current_cert_.load();
    return fmt::format("RotatingCertResolver {{ private_key: [redacted], current_cert: {} }}",
                       current ? fmt::format("Some(hash: {})", current->hash) : std::string("None"));
}

}  // namespace tarnwick
