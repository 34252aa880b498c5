/*
 * Builds keys and certificates in memory with OpenSSL and runs single TLS connections over
 * loopback for the control server tests. The issuing helpers all go through make_certificate,
 * which fills in the fields, adds the extensions and signs, in that order. connect_once puts
 * serve_one and run_client on one io_context, and the two coroutines write different fields of a
 * shared Outcome. Set-up that fails throws, while results that a test may want to examine, such as
 * a script that refuses a name, come back as values.
 */
#include "tls_test_support.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "core/spawn.h"
#include "scratch_dir.h"

namespace tarnwick::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Test set-up that cannot go on: thrown, so GoogleTest reports it as a failure.
[[noreturn]] void setup_failed(const std::string& what) {
    throw std::runtime_error(what + ": " + crypto::openssl_error_text());
}

// Values such as "hash" and "keyid:always" are computed from the certificates set in the context,
// so the subject's public key must already be in place. X509_add_ext stores a copy, which is why
// the local handle still frees its own extension; -1 appends it at the end.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    crypto::X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) setup_failed("certificate extension");
}

// Returns null both when the file cannot be opened and when it holds no readable certificate.
// Callers check the handle and choose between throwing and returning an error.
crypto::X509Ptr read_certificate(const std::filesystem::path& file) {
    crypto::BioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) return nullptr;
    return crypto::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

crypto::EvpPkeyPtr read_key(const std::filesystem::path& file) {
    crypto::BioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) return nullptr;
    return crypto::EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Wraps the text in single quotes so that the shell takes it literally. An embedded quote closes
// the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text becomes '',
// which still counts as an argument.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Returns the raw bytes of the first common name, by length and without converting the encoding. A
// subject without a common name gives an empty string.
std::string subject_common_name(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
            static_cast<std::size_t>(ASN1_STRING_length(value))};
}

// The references point into connect_once, which has to keep them alive while its io_context runs.
// outcome.server is written at the very end of either branch, so an empty value means that no
// verdict was reached.
asio::awaitable<void> serve_one(asio::ip::tcp::acceptor& listener, const TlsCNAcceptor& acceptor, Outcome& outcome) {
    asio::ip::tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
    auto accepted = co_await acceptor.accept(std::move(socket));
    if (!accepted) {
        outcome.server = std::unexpected(accepted.error());
        co_return;
    }
    // Proves that the stream handed out is the live, authenticated connection.
    co_await asio::async_write(accepted->stream, asio::buffer(server_greeting),
                               asio::as_tuple(asio::use_awaitable));
    // A failed greeting does not throw, because as_tuple turns the error into a result that is
    // dropped. The verdict is recorded either way, and a lost greeting shows in client_received.
    outcome.server = accepted->cn_data;
}

asio::awaitable<void> run_client(asio::ip::tcp::endpoint server, const ClientOptions& options, Outcome& outcome) {
    asio::ssl::context context = client_context(options);
    asio::ssl::stream<asio::ip::tcp::socket> stream(co_await asio::this_coro::executor, context);
    co_await stream.next_layer().async_connect(server, asio::use_awaitable);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
    // A failed handshake is an expected result here and leaves the client's fields empty. A failed
    // connect, in contrast, throws out of the coroutine.
    if (handshake_error) co_return;
    // SSL_get1_peer_certificate hands over a reference of its own, which the handle releases.
    if (crypto::X509Ptr shown{SSL_get1_peer_certificate(stream.native_handle())}) {
        outcome.server_certificate_cn = subject_common_name(shown.get());
    }
    // TLS 1.3 clients finish their handshake before the server has judged their
    // certificate; the refusal shows as the connection ending without data.
    for (;;) {
        char buffer[64];
        auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes delivered with the last read are kept.
        outcome.client_received.append(buffer, n);
        if (error) break;
    }
}

}  // namespace

asio::ssl::context client_context(const ClientOptions& options) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_max_proto_version(native, options.max_version) != 1) setup_failed("client version");
    // Credentials without a certificate are skipped, which gives a client that presents none.
    if (options.credentials && options.credentials->certificate &&
        (SSL_CTX_use_certificate(native, options.credentials->certificate.get()) != 1 ||
         SSL_CTX_use_PrivateKey(native, options.credentials->key.get()) != 1)) {
        setup_failed("client certificate");
    }
    // Chain certificates are attached to the certificate currently loaded in the context, so the
    // client certificate has to be set first. The add1 call takes its own reference and leaves the
    // caller's alone.
    for (X509* intermediate : options.chain) {
        if (SSL_CTX_add1_chain_cert(native, intermediate) != 1) setup_failed("client chain");
    }
    // The server's identity is another component's concern; these tests look at the client's.
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
}

// Throws rather than returning null, so callers use the key without checking it.
crypto::EvpPkeyPtr make_key(const char* curve) {
    crypto::EvpPkeyPtr key(EVP_EC_gen(curve));
    if (!key) setup_failed("key generation");
    return key;
}

crypto::X509Ptr make_certificate(const CertificateSpec& spec, EVP_PKEY* key, const Credentials* issuer) {
    // Shared by all certificates of the process, so that two from the same issuer do not carry the
    // same serial number.
    static std::atomic<long> next_serial{1};
    crypto::X509Ptr certificate(X509_new());
    crypto::X509NamePtr subject(X509_NAME_new());
    if (!certificate || !subject) setup_failed("certificate");
    // Each entry is appended as a separate name component in the order of the spec. The explicit
    // length lets content bytes include a NUL.
    for (const NameEntry& entry : spec.subject) {
        if (X509_NAME_add_entry_by_NID(subject.get(), entry.nid, entry.type,
                                       reinterpret_cast<const unsigned char*>(entry.bytes.data()),
                                       static_cast<int>(entry.bytes.size()), -1, 0) != 1) {
            setup_failed("subject entry");
        }
    }
    // A self-signed certificate is its own issuer, so the extension code below reads the
    // identifiers from the certificate being built.
    X509* const issuer_certificate = issuer ? issuer->certificate.get() : certificate.get();
    // Stops at the first call that fails. The validity offsets are seconds from now: the default
    // not_before of minus one hour is -3600. The public key has to be set in this step because the
    // subject key identifier below is a hash of it.
    if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), next_serial++) != 1 ||
        X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
        X509_set_issuer_name(certificate.get(),
                             issuer ? X509_get_subject_name(issuer_certificate) : subject.get()) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), spec.not_before.count()) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), spec.not_after.count()) ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        setup_failed("certificate fields");
    }
    // The order matters for a self-signed certificate: the authority key identifier is taken from
    // the issuer's subject key identifier, which is the one added here.
    add_extension(certificate.get(), issuer_certificate, NID_subject_key_identifier, "hash");
    add_extension(certificate.get(), issuer_certificate, NID_authority_key_identifier, "keyid:always");
    // A given list replaces the defaults completely. An empty list therefore yields a certificate
    // with neither basic constraints nor key usage, whereas nullopt selects one of the default
    // sets below.
    if (spec.extensions) {
        for (const auto& [nid, value] : *spec.extensions) add_extension(certificate.get(), issuer_certificate, nid, value.c_str());
    } else if (spec.authority) {
        add_extension(certificate.get(), issuer_certificate, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), issuer_certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(certificate.get(), issuer_certificate, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), issuer_certificate, NID_ext_key_usage, "clientAuth,serverAuth");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, so zero or less means failure.
    EVP_PKEY* const signing_key = issuer ? issuer->key.get() : key;
    if (X509_sign(certificate.get(), signing_key, EVP_sha256()) <= 0) setup_failed("signature");
    return certificate;
}

Credentials make_authority(std::string common_name) {
    // The key is made first and the certificate left null, since the certificate needs the key
    // both as its content and, here, to sign itself.
    Credentials authority{nullptr, make_key("P-384")};
    authority.certificate = make_certificate({.subject = {utf8_cn(std::move(common_name))}, .authority = true},
                                             authority.key.get(), nullptr);
    return authority;
}

Credentials issue_client(const Credentials& issuer, std::vector<NameEntry> subject) {
    Credentials client{nullptr, make_key()};
    // The spec leaves authority and extensions at their defaults, so the result is CA:FALSE and
    // lists both clientAuth and serverAuth.
    client.certificate = make_certificate({.subject = std::move(subject)}, client.key.get(), &issuer);
    return client;
}

std::string to_pem(X509* certificate) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) setup_failed("PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and have no terminating NUL, so they are copied by length before
    // it is freed.
    return {data, static_cast<std::size_t>(size)};
}

std::filesystem::path dev_ca_dir() { return TARNWICK_DEV_CA_DIR; }

std::optional<Credentials> dev_ca() {
    // No configured directory is a normal case and gives nothing. A directory whose files cannot
    // be read throws instead, so a broken set-up is not mistaken for an absent one.
    if (dev_ca_dir().empty()) return std::nullopt;
    Credentials ca{read_certificate(dev_ca_dir() / "ca.pem"), read_key(dev_ca_dir() / "ca.key")};
    if (!ca.certificate || !ca.key) setup_failed("reading " + dev_ca_dir().string());
    return ca;
}

Result<Credentials> issue_with_script(std::string_view common_name, const std::vector<std::string>& options) {
    const ScratchDir dir;
    // The command goes through a shell, so each variable part is quoted. The "--" further down
    // ends the options, which lets a common name that starts with a dash arrive as a positional
    // argument.
    std::string command = shell_quoted(TARNWICK_ISSUE_CLIENT_CERT) + " --ca-dir " + shell_quoted(dev_ca_dir().string());
    for (const std::string& option : options) command += " " + shell_quoted(option);
    command += " -- " + shell_quoted(common_name) + " " + shell_quoted((dir / "client.pem").string()) + " " +
               shell_quoted((dir / "client.key").string());
    // The status is the raw value from std::system. On POSIX that is a wait status, so a script
    // that exits with 1 is reported as 256.
    if (const int status = std::system(command.c_str()); status != 0) {
        return fail("issue-client-cert ended with status " + std::to_string(status));
    }
    // Loaded while dir is still in scope, because the script wrote both files there.
    Credentials client{read_certificate(dir / "client.pem"), read_key(dir / "client.key")};
    if (!client.certificate || !client.key) return fail("issue-client-cert wrote no usable certificate");
    return client;
}

Credentials make_server_credentials(std::string common_name) {
    Credentials server{nullptr, make_key()};
    server.certificate = make_certificate({.subject = {utf8_cn(std::move(common_name))}}, server.key.get(), nullptr);
    return server;
}

CertificateSelector present(std::shared_ptr<const Credentials> server) {
    // The lambda shares ownership of the credentials, so they last as long as any copy of the
    // selector.
    return [server = std::move(server)](SSL* ssl) -> Result<void> {
        // The certificate goes in before the key, so that OpenSSL can check the key against it and
        // refuse a pair that does not match.
        if (SSL_use_certificate(ssl, server->certificate.get()) != 1 ||
            SSL_use_PrivateKey(ssl, server->key.get()) != 1) {
            return fail(crypto::openssl_error_text());
        }
        return {};
    };
}

CertificateSelector fixed_server_certificate() {
    return present(std::make_shared<const Credentials>(make_server_credentials("control server")));
}

TlsCNAcceptor acceptor_for(std::string_view trust_anchor_pem, CertificateSelector select_certificate,
                           std::chrono::milliseconds handshake_limit) {
    auto context = make_control_tls_context(trust_anchor_pem, std::move(select_certificate));
    // Throws because callers expect a working acceptor. Tests of refused anchors call
    // make_control_tls_context themselves and look at its error.
    if (!context) throw std::runtime_error(context.error().to_string());
    return TlsCNAcceptor(std::move(*context), handshake_limit);
}

Outcome connect_once(const TlsCNAcceptor& acceptor, const ClientOptions& options) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client then takes from local_endpoint.
    // The listener is already open at this point, so the client may connect before serve_one
    // starts to accept.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    Outcome outcome;
    asio::co_spawn(io, serve_one(listener, acceptor, outcome), rethrow_fault);
    asio::co_spawn(io, run_client(listener.local_endpoint(), options, outcome), rethrow_fault);
    // Bounded: a connection that neither side ends fails the test instead of hanging it.
    io.run_for(10s);
    // run_for returns early once both coroutines are done. If the time runs out first,
    // outcome.server may still be empty, which tests can tell apart from a refusal.
    return outcome;
}

}  // namespace tarnwick::test
