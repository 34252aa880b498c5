/*
 * Checks which certificate the control server presents: a self-signed one for the agent's key, a
 * chain loaded from a PEM file, or a chain installed while running. The fixture makes a config in
 * a scratch directory and keeps a parsed copy of its key, with which the tests issue leaves and
 * compare public keys. The certificate file and the network ID must be in place before a resolver
 * is created, since creation is when both are judged. The log file is part of the checked
 * behaviour, and the last test reads the chain off a real TLS handshake held in memory.
 */
#include "controlserver/control_server_cert_resolver.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.h"
#include "crypto/pem.h"
#include "crypto_test_support.h"
#include "scratch_dir.h"
#include "platform/linux/file_config_store.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testkeys::read_file;
using testkeys::write_file;

// What follows this prefix is the reason for the mismatch; the tests check the prefix and then
// that the message is longer than it, without pinning the reason's wording.
constexpr std::string_view mismatch_prefix = "Certificate does not match the provided key pair: ";

class CertResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logging::install_file_logger(log_file_));
        // No test writes key.pem, so the key comes out of Config::create. A second config made on
        // the same path gets the same key, which the table of refused files relies on.
        auto config = Config::create(dir_ / "key.pem", platform::file_config_store(dir_ / "registry"));
        ASSERT_TRUE(config) << config.error();
        config_.emplace(std::move(*config));
        auto key = crypto::load_private_key(config_->private_key());
        ASSERT_TRUE(key) << key.error();
        key_ = std::move(*key);
    }

    // Throws instead of asserting because the ASSERT macros return from a void function and cannot
    // be used where a value is returned. GoogleTest reports the exception as a failure of the
    // running test.
    std::shared_ptr<ControlServerCertResolver> create() {
        auto resolver = ControlServerCertResolver::create(*config_, cert_file_);
        if (!resolver) throw std::runtime_error(resolver.error().to_string());
        return *resolver;
    }

    // A leaf for the agent's key under an intermediate under a root.
    struct Chain {
        crypto::X509Ptr leaf;
        crypto::X509Ptr intermediate;
    };
    // The root signs the intermediate and is then dropped, so a chain here is what a TLS server
    // would send: leaf first, then its issuer, with the root left out. The leaf carries the public
    // half of key_, which is what makes it acceptable to the resolver.
    Chain signed_chain() {
        crypto::EvpPkeyPtr root_key = testkeys::ec_key("P-384");
        crypto::EvpPkeyPtr intermediate_key = testkeys::ec_key();
        crypto::X509Ptr root = testkeys::issue(root_key.get(), "root", nullptr, nullptr, true);
        crypto::X509Ptr intermediate =
            testkeys::issue(intermediate_key.get(), "intermediate", root.get(), root_key.get(), true);
        crypto::X509Ptr leaf = testkeys::issue(key_.get(), "0a1b.agent", intermediate.get(), intermediate_key.get());
        return {std::move(leaf), std::move(intermediate)};
    }

    // dir_ has to stay ahead of the two paths, because members are initialised in declaration
    // order and both paths are built from it.
    test::ScratchDir dir_;
    fs::path log_file_ = dir_ / "agent.log";
    fs::path cert_file_ = dir_ / "cert.pem";
    std::optional<Config> config_;
    crypto::EvpPkeyPtr key_;
};

// ASN1_TIME_to_tm fills in UTC fields, so timegm turns them back into seconds; mktime would shift
// the result by the machine's time zone.
std::time_t asn1_to_time_t(const ASN1_TIME* time) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) throw std::runtime_error("bad ASN1_TIME");
    return timegm(&tm);
}

TEST_F(CertResolverTest, FirstStartPresentsASelfSignedCertificateForTheKeyAndLogsNothing) {
    // The certificate's dates come from the clock at some moment inside create(), so the two
    // readings bracket it. With before = 1000000 and after = 1000001, notBefore must lie between
    // 913600 and 913601, one day of 86400 seconds earlier.
    const std::time_t before = std::time(nullptr);
    auto resolver = create();
    const std::time_t after = std::time(nullptr);

    EXPECT_TRUE(resolver->self_signed());
    const auto current = resolver->current();
    ASSERT_EQ(current->chain.size(), 1u);
    X509* cert = current->chain[0].get();
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative number when they
    // cannot be compared, so the result is compared with 1 and not used as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), key_.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(current->key.get(), key_.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(current->chain_der[0], testkeys::certificate_der(cert));
    constexpr std::time_t one_day = 86'400;
    EXPECT_GE(asn1_to_time_t(X509_get0_notBefore(cert)), before - one_day);
    EXPECT_LE(asn1_to_time_t(X509_get0_notBefore(cert)), after - one_day);
    // The end is counted from the moment of creation and not from notBefore, so the certificate
    // spans 366 days in total: one back and 365 ahead.
    EXPECT_GE(asn1_to_time_t(X509_get0_notAfter(cert)), before + 365 * one_day);
    EXPECT_LE(asn1_to_time_t(X509_get0_notAfter(cert)), after + 365 * one_day);

    EXPECT_FALSE(fs::exists(cert_file_));
    EXPECT_EQ(read_file(log_file_), "");
}

TEST_F(CertResolverTest, CertificateFileThatMustNotBeUsedIsDeletedForASelfSignedOne) {
    crypto::EvpPkeyPtr other = testkeys::ec_key();
    // The temporary chain lives until the end of this statement, long enough for the PEM text to
    // be made from its leaf.
    const std::string ours = testkeys::certificate_pem(signed_chain().leaf.get());
    const std::string theirs = testkeys::certificate_pem(testkeys::issue(other.get(), "x", nullptr, nullptr).get());
    // MatchesRegex must match the whole file, so this pattern also shows that nothing else was
    // logged. The line break inside the raw string is the newline that ends the log line.
    const std::string error_line =
        R"(^[0-9]{2}:[0-9]{2}:[0-9]{2} \[ERROR\] No harrowmere network ID has been configured, removing existing certificate
$)";
    // The missing network ID is what gets logged, even where the key is wrong as well; with a
    // network ID present, an unusable file is removed without a log line.
    const struct {
        const char* name;
        std::optional<std::string> network_id;
        std::string contents;
        bool logged;
    } cases[] = {
        {"no network id", std::nullopt, ours, true},
        {"another key", "0a1b", theirs, false},
        {"another key and no network id", std::nullopt, theirs, true},
        {"no certificate", "0a1b", crypto::to_pem("PRIVATE KEY", config_->private_key().der), false},
        {"garbage", "0a1b", "garbage", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a registry of its own, named after it, so a network ID set for one case
        // cannot leak into the next. The key file is shared, which keeps key_ the matching key
        // throughout.
        auto config = Config::create(dir_ / "key.pem", platform::file_config_store(dir_ / c.name));
        ASSERT_TRUE(config);
        if (c.network_id) {
            ASSERT_TRUE(config->set_network_id(*c.network_id));
        }
        write_file(cert_file_, c.contents);
        fs::resize_file(log_file_, 0);

        auto resolver = ControlServerCertResolver::create(*config, cert_file_);
        ASSERT_TRUE(resolver) << resolver.error();

        EXPECT_TRUE((*resolver)->self_signed());
        ASSERT_EQ((*resolver)->current()->chain.size(), 1u);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey((*resolver)->current()->chain[0].get()), key_.get()), 1);
        EXPECT_FALSE(fs::exists(cert_file_));
        if (c.logged) {
            EXPECT_THAT(read_file(log_file_), MatchesRegex(error_line));
        } else {
            EXPECT_EQ(read_file(log_file_), "");
        }
    }
}

TEST_F(CertResolverTest, StoredChainIsPresentedInFileOrderAfterEveryRestart) {
    ASSERT_TRUE(config_->set_network_id("0a1b"));
    const Chain chain = signed_chain();
    crypto::EvpPkeyPtr other = testkeys::ec_key();
    // A private key section sits between the two certificates to show that loading passes over
    // sections of another type and keeps the order of the certificates.
    const std::string contents = testkeys::certificate_pem(chain.leaf.get()) + testkeys::pkcs8_pem(other.get()) +
                                 testkeys::certificate_pem(chain.intermediate.get());
    write_file(cert_file_, contents);

    // The second round starts from whatever the first left on disk, so a resolver that rewrote or
    // removed the file would be caught there.
    for (int start = 0; start < 2; ++start) {
        auto resolver = create();
        EXPECT_FALSE(resolver->self_signed());
        EXPECT_THAT(resolver->current()->chain_der, ElementsAre(testkeys::certificate_der(chain.leaf.get()),
                                                                testkeys::certificate_der(chain.intermediate.get())));
        EXPECT_EQ(read_file(cert_file_), contents);
    }
    EXPECT_EQ(read_file(log_file_), "");
}

TEST_F(CertResolverTest, InstallSwapsTheCertificateWhileEarlierSnapshotsStayIntact) {
    auto resolver = create();
    // Holding this pointer across install() plays the part of a handshake that began before the
    // swap and still uses the old key and chain.
    const auto before = resolver->current();
    const crypto::Der self_signed_der = before->chain_der[0];
    const Chain chain = signed_chain();
    const crypto::Der leaf = testkeys::certificate_der(chain.leaf.get());

    ASSERT_TRUE(resolver->install({leaf}));

    EXPECT_FALSE(resolver->self_signed());
    const auto after = resolver->current();
    EXPECT_THAT(after->chain_der, ElementsAre(leaf));
    EXPECT_EQ(EVP_PKEY_eq(after->key.get(), key_.get()), 1);
    // The earlier snapshot is whole: its DER and its parsed certificate still agree.
    EXPECT_THAT(before->chain_der, ElementsAre(self_signed_der));
    EXPECT_EQ(testkeys::certificate_der(before->chain[0].get()), self_signed_der);

    EXPECT_FALSE(resolver->install({}));
    EXPECT_FALSE(resolver->install({crypto::Der{0x30, 0x00}}));
    // Compares pointers and not contents: a refused install must leave the very same object in
    // place.
    EXPECT_EQ(resolver->current(), after);
}

TEST_F(CertResolverTest, CertificateMatchesPrivateKeyOnlyForTheKeysOwnCertificate) {
    crypto::EvpPkeyPtr other_ec = testkeys::ec_key();
    crypto::EvpPkeyPtr rsa = testkeys::rsa_key();
    const Chain chain = signed_chain();
    const crypto::Der leaf = testkeys::certificate_der(chain.leaf.get());
    const crypto::Der intermediate = testkeys::certificate_der(chain.intermediate.get());
    const auto der_for = [](EVP_PKEY* key) {
        return testkeys::certificate_der(testkeys::issue(key, "x", nullptr, nullptr).get());
    };
    const crypto::PrivateKeyDer& key = config_->private_key();
    EXPECT_TRUE(ControlServerCertResolver::certificate_matches_private_key(key, std::vector<crypto::Der>{leaf, intermediate}));
    EXPECT_TRUE(ControlServerCertResolver::certificate_matches_private_key(key, std::vector<crypto::Der>{leaf}));

    // The first certificate is the one that counts. The leaf followed by its intermediate matches
    // above, while the same two certificates reversed are a mismatch here.
    const struct {
        const char* name;
        std::vector<crypto::Der> chain;
    } mismatches[] = {
        {"another EC key", {der_for(other_ec.get())}},
        {"an RSA key", {der_for(rsa.get())}},
        {"intermediate first", {intermediate, leaf}},
        {"not a certificate", {crypto::Der{0x30, 0x03, 0x02, 0x01, 0x01}}},
        {"empty chain", {}},
    };
    for (const auto& c : mismatches) {
        auto matched = ControlServerCertResolver::certificate_matches_private_key(key, c.chain);
        ASSERT_FALSE(matched) << c.name;
        EXPECT_THAT(matched.error().to_string(), StartsWith(std::string(mismatch_prefix))) << c.name;
        EXPECT_GT(matched.error().to_string().size(), mismatch_prefix.size()) << c.name;
    }
}

TEST_F(CertResolverTest, PublicKeyPemIsTheAgentsPublicKey) {
    auto pem = ControlServerCertResolver::public_key_pem(config_->private_key());
    ASSERT_TRUE(pem) << pem.error();
    // The memory BIO reads straight from the string without copying it, so pem has to outlive bio.
    crypto::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    crypto::EvpPkeyPtr parsed(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(EVP_PKEY_eq(parsed.get(), key_.get()), 1);

    EXPECT_FALSE(ControlServerCertResolver::public_key_pem({crypto::PrivateKeyForm::sec1, {0x30, 0x00}}));
}

// The server side chooses its certificate per handshake, the way the control API's TLS
// layer does; the client reports what it was shown.
std::vector<crypto::Der> chain_seen_by_client(ControlServerCertResolver& resolver) {
    crypto::SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
    crypto::SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
    // OpenSSL runs this callback during the server's side of each handshake, so an install between
    // two connections shows in the second. Returning 0 aborts the handshake. The context holds a
    // bare pointer to the resolver, which is fine because the context ends with this function.
    SSL_CTX_set_cert_cb(
        server_ctx.get(),
        [](SSL* ssl, void* arg) {
            auto* r = static_cast<ControlServerCertResolver*>(arg);
            return use_certified_key(ssl, *r->current()) ? 1 : 0;
        },
        &resolver);
    crypto::SslPtr server(SSL_new(server_ctx.get()));
    crypto::SslPtr client(SSL_new(client_ctx.get()));
    BIO* server_end = nullptr;
    BIO* client_end = nullptr;
    // The pair joins both ends in memory, with a size of 0 selecting OpenSSL's default buffer.
    // SSL_set_bio then takes ownership of each end, so neither is freed here.
    if (BIO_new_bio_pair(&server_end, 0, &client_end, 0) != 1) throw std::runtime_error("BIO pair");
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());

    bool client_done = false;
    bool server_done = false;
    // Both ends share one thread, so each SSL_do_handshake call goes as far as the buffered bytes
    // allow and then yields to the other. The client moves first because it sends the opening
    // message. The limit of 20 rounds turns a handshake that cannot finish into an error instead
    // of an endless loop.
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
        if (!client_done) client_done = SSL_do_handshake(client.get()) == 1;
        if (!server_done) server_done = SSL_do_handshake(server.get()) == 1;
    }
    if (!client_done || !server_done) throw std::runtime_error("handshake: " + crypto::openssl_error_text());

    std::vector<crypto::Der> seen;
    // On the client side this list includes the server's own certificate in first place. It
    // belongs to the SSL object and must not be freed.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) seen.push_back(testkeys::certificate_der(sk_X509_value(chain, i)));
    return seen;
}

TEST_F(CertResolverTest, HandshakesPresentTheCurrentChainInOrder) {
    auto resolver = create();
    EXPECT_EQ(chain_seen_by_client(*resolver), resolver->current()->chain_der);

    const Chain chain = signed_chain();
    const std::vector<crypto::Der> installed = {testkeys::certificate_der(chain.leaf.get()),
                                                testkeys::certificate_der(chain.intermediate.get())};
    ASSERT_TRUE(resolver->install(installed));
    EXPECT_EQ(chain_seen_by_client(*resolver), installed);
}

}  // namespace
}  // namespace tarnwick
