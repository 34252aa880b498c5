#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_value.h"
#include "core/error.h"
#include "crypto/der.h"
#include "crypto/private_key.h"

namespace tarnwick {

// One short-lived certificate of the WebTransport endpoint, as handed to the TLS layer
// and, by its hash, to the management system.
struct RotatingCertificate {
    std::vector<crypto::Der> chain_der;  // exactly the one self-signed certificate
    crypto::PrivateKeyDer private_key;   // what the TLS layer signs with
    std::string hash;                    // SHA-256 of the DER, 64 lowercase hex digits
    std::chrono::steady_clock::time_point made_at;
};

// Browsers pin a WebTransport server by certificate hash only if the certificate is an
// ECDSA P-256 one valid for at most two weeks, so a fresh one is made once the current
// one is a week old: every hash handed out has more than six days left.
class RotatingCertResolver {
public:
    static constexpr std::chrono::seconds rotation_interval{604800};
    static constexpr const char* dns_name = "tarnwick";

    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Every certificate is made for, and signed with, `private_key`. The clocks are
    // for tests; the defaults are the system's.
    explicit RotatingCertResolver(crypto::PrivateKeyDer private_key,
                                  MonotonicClock monotonic = std::chrono::steady_clock::now,
                                  WallClock wall = std::chrono::system_clock::now);

    // The current certificate, made anew first when there is none or it is a week old.
    // On failure the previous certificate stays in place.
    Result<std::shared_ptr<const RotatingCertificate>> get_current_cert();

    // For the TLS handshake: the current certificate, or none before the first
    // get_current_cert(). Never rotates.
    std::shared_ptr<const RotatingCertificate> resolve() const { return current_cert_.load(); }

    // Names the type and its members for diagnostics; the key itself is never shown.
    std::string debug_string() const;

private:
    Result<std::shared_ptr<const RotatingCertificate>> make_certificate(std::chrono::steady_clock::time_point now) const;

    crypto::PrivateKeyDer private_key_;
    AtomicValue<RotatingCertificate> current_cert_;
    MonotonicClock monotonic_;
    WallClock wall_;
};

}  // namespace tarnwick
