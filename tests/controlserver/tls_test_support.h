#pragma once

// Certificates made on the spot and a real TLS client on loopback, for the tests of the
// control API's client identity.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "controlserver/cn_data.h"
#include "controlserver/tls_cn_acceptor.h"
#include "controlserver/tls_server_context.h"
#include "core/error.h"
#include "crypto/openssl_handles.h"

namespace tarnwick::test {

// A certificate with its private key; either may be null (a client without one).
struct Credentials {
    crypto::X509Ptr certificate;
    crypto::EvpPkeyPtr key;
};

// One attribute of a subject name, with its ASN.1 string type and raw content bytes,
// so that encodings a well-behaved issuer would never produce can be made.
struct NameEntry {
    int nid;
    int type;  // V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...
    std::string bytes;
};

inline NameEntry utf8_cn(std::string text) { return {NID_commonName, V_ASN1_UTF8STRING, std::move(text)}; }

struct CertificateSpec {
    std::vector<NameEntry> subject;
    bool authority = false;
    // Validity relative to now.
    std::chrono::seconds not_before = -std::chrono::hours(1);
    std::chrono::seconds not_after = std::chrono::days(30);
    // Instead of the default basic constraints and usages: (nid, OpenSSL config value) pairs.
    std::optional<std::vector<std::pair<int, std::string>>> extensions = std::nullopt;
};

crypto::EvpPkeyPtr make_key(const char* curve = "P-256");

// Signed by `issuer`, or self-signed when it is null.
crypto::X509Ptr make_certificate(const CertificateSpec& spec, EVP_PKEY* key, const Credentials* issuer);

// A self-signed P-384 certificate authority.
Credentials make_authority(std::string common_name);

// A P-256 client certificate with extended key usage clientAuth.
Credentials issue_client(const Credentials& issuer, std::vector<NameEntry> subject);

std::string to_pem(X509* certificate);

// The build directory's development CA, certificate and key, or nothing when the build
// compiles in a CA whose key is elsewhere.
std::optional<Credentials> dev_ca();
std::filesystem::path dev_ca_dir();

// Runs scripts/issue-client-cert with the dev CA and loads what it wrote. `options` are
// passed before the positional arguments.
Result<Credentials> issue_with_script(std::string_view common_name, const std::vector<std::string>& options = {});

// A self-signed server certificate with its key.
Credentials make_server_credentials(std::string common_name);

// A selector that presents `server` on every handshake.
CertificateSelector present(std::shared_ptr<const Credentials> server);

// A selector that always presents one self-signed certificate.
CertificateSelector fixed_server_certificate();

struct ClientOptions {
    const Credentials* credentials = nullptr;
    std::vector<X509*> chain = {};  // intermediates sent after the client certificate
    int max_version = TLS1_3_VERSION;
};

// A client context presenting `options.credentials` (if any) that accepts any server
// certificate, so that tests can look at what the server presents.
boost::asio::ssl::context client_context(const ClientOptions& options);

// What one connection through TlsCNAcceptor came to.
struct Outcome {
    // The acceptor's answer; empty if it had not answered within the test's bound.
    std::optional<Result<CNData>> server;
    // What the client read after its handshake. On success the server sends a greeting
    // over the accepted stream; a refused client reads nothing.
    std::string client_received;
    // The common name of the server certificate the client was shown.
    std::string server_certificate_cn;
};

inline constexpr std::string_view server_greeting = "accepted";

// An acceptor over make_control_tls_context with the given trust anchors.
TlsCNAcceptor acceptor_for(std::string_view trust_anchor_pem, CertificateSelector select_certificate,
                           std::chrono::milliseconds handshake_limit = std::chrono::seconds(5));

// Connects one TLS client on 127.0.0.1 to a listener served by `acceptor`.
Outcome connect_once(const TlsCNAcceptor& acceptor, const ClientOptions& options);

}  // namespace tarnwick::test
