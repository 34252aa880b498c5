/*
 * Moves a certificate resolver through time with two hand-set clocks and checks what it hands out.
 * Only get_current_cert() makes or replaces a certificate, while resolve() returns the one at
 * hand. The monotonic clock decides when a certificate is old enough to replace, and the wall
 * clock supplies its validity dates. Certificates are parsed back with OpenSSL, so the checks
 * apply to the encoded bytes a peer would receive. The remaining tests cover the log, the debug
 * text and a rotation that fails.
 */
#include "certs/rotating_cert_resolver.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "core/logging.h"
#include "crypto/certificate.h"
#include "crypto/pem.h"
#include "crypto/private_key.h"
#include "crypto/sha256.h"
#include "crypto_test_support.h"
#include "scratch_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Clocks the test moves by hand.
struct Clocks {
    // Kept apart from the wall clock so that a test can move one without the other and show which
    // of them a rule depends on.
    std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::from_time_t(1'765'800'000);
};

class RotatingCertResolverTest : public ::testing::Test {
protected:
    RotatingCertResolverTest() {
        auto key = testkeys::ec_key("P-256");
        key_ = *crypto::to_pkcs8(key.get());
    }

    RotatingCertResolver make_resolver() {
        // The lambdas read the fixture's clocks at each call, so moving a clock affects a resolver
        // that already exists. They capture this, so a resolver must not outlive the fixture.
        return RotatingCertResolver(
            key_, [this] { return clocks_.monotonic; }, [this] { return clocks_.wall; });
    }

    crypto::PrivateKeyDer key_;
    Clocks clocks_;
};

// Parses the first certificate of the chain, the one the hash covers; at() throws if the chain is
// empty. The caller owns the result, and pointers taken from it last only as long as it does.
crypto::X509Ptr parse(const RotatingCertificate& certificate) {
    auto x509 = crypto::parse_certificate(certificate.chain_der.at(0));
    EXPECT_TRUE(x509) << x509.error();
    return std::move(*x509);
}

std::time_t as_time_t(const ASN1_TIME* time) { return testkeys::asn1_to_time_t(time); }

TEST_F(RotatingCertResolverTest, NothingToPresentBeforeTheFirstCertificate) {
    auto resolver = make_resolver();
    // Construction alone makes no certificate, so a handshake at this point gets null.
    EXPECT_EQ(resolver.resolve(), nullptr);
    EXPECT_THAT(resolver.debug_string(), HasSubstr("current_cert: None"));
}

TEST_F(RotatingCertResolverTest, CertificateIsShortLivedPinnableAndHashedAsPresented) {
    auto resolver = make_resolver();
    auto made = resolver.get_current_cert();
    ASSERT_TRUE(made) << made.error();
    const auto& certificate = **made;

    ASSERT_EQ(certificate.chain_der.size(), 1u);
    auto digest = crypto::sha256(certificate.chain_der[0]);
    ASSERT_TRUE(digest);
    // The hash is the SHA-256 of the DER bytes in lower-case hex: 32 bytes make 64 digits.
    EXPECT_EQ(certificate.hash, crypto::to_hex(*digest));
    // GoogleTest's regular expressions on Windows know no character classes.
    EXPECT_EQ(certificate.hash.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(certificate.hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << certificate.hash;
    // This compares pointers, so it must be the same object and not merely an equal certificate.
    EXPECT_EQ(resolver.resolve(), *made) << "the handshake presents exactly what was hashed";

    auto x509 = parse(certificate);
    const std::time_t now = std::chrono::system_clock::to_time_t(clocks_.wall);
    // The start lies one day back, which tolerates a client whose clock is slow. With the end 13
    // days ahead the whole span is 14 days, the longest that browsers accept for a certificate
    // pinned by its hash.
    EXPECT_EQ(as_time_t(X509_get0_notBefore(x509.get())), now - 86400);
    EXPECT_EQ(as_time_t(X509_get0_notAfter(x509.get())), now + 13 * 86400);

    auto key = crypto::load_private_key(key_);
    ASSERT_TRUE(key);
    // OpenSSL reports a mismatch as 0 and some errors as negative values, so only an exact 1
    // counts as success.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x509.get()), key->get()), 1);
    EXPECT_EQ(X509_verify(x509.get(), key->get()), 1) << "self-signed with the agent's key";
    EXPECT_EQ(X509_get_signature_nid(x509.get()), NID_ecdsa_with_SHA256);

    // Returns a newly allocated list that the caller must free, or null if the extension is
    // absent. The entry read below belongs to that list, so the list is freed last.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_DNS);
    // The length is passed explicitly because an ASN.1 string need not end in a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                          ASN1_STRING_length(name->d.dNSName)),
              "tarnwick");
    GENERAL_NAMES_free(names);
}

TEST_F(RotatingCertResolverTest, RotatesOnlyOnRequestOnceAWeekOld) {
    auto resolver = make_resolver();
    auto first = resolver.get_current_cert();
    ASSERT_TRUE(first);

    // The monotonic clock stops one second short while the wall clock moves the full interval. The
    // unchanged hash shows that age is not taken from the wall clock.
    clocks_.monotonic += RotatingCertResolver::rotation_interval - 1s;
    clocks_.wall += RotatingCertResolver::rotation_interval;
    auto same = resolver.get_current_cert();
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)->hash, (*first)->hash);

    // The age is now exactly the interval, which already counts as due.
    clocks_.monotonic += 1s;
    EXPECT_EQ(resolver.resolve()->hash, (*first)->hash) << "a handshake never rotates";
    auto rotated = resolver.get_current_cert();
    ASSERT_TRUE(rotated);
    EXPECT_NE((*rotated)->hash, (*first)->hash);
    EXPECT_EQ(resolver.resolve(), *rotated);
    // Both parsed certificates are temporaries that live to the end of this expression, long
    // enough for the public keys borrowed from them.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(parse(**rotated).get()), X509_get0_pubkey(parse(**first).get())), 1)
        << "the key stays the same across rotations";
    EXPECT_FALSE((*first)->chain_der.empty()) << "an earlier snapshot stays usable";
}

TEST_F(RotatingCertResolverTest, LogsRotationsButNeverTheKey) {
    const test::ScratchDir dir;
    const auto log_file = dir / "resolver.log";
    ASSERT_TRUE(logging::install_file_logger(log_file));
    auto resolver = make_resolver();
    ASSERT_TRUE(resolver.get_current_cert());
    // The second call finds a fresh certificate and must log nothing, which is why exactly two
    // records are expected below.
    ASSERT_TRUE(resolver.get_current_cert());
    const std::string log = testkeys::read_file(log_file);
    // Each record: the time of day (hh:mm:ss), then the level and the text.
    std::vector<std::string> records;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // "12:34:56 [INFO] text" becomes " [INFO] text", with its leading space kept. A line
        // without a time stays whole, so an unexpected one shows up in the comparison.
        const bool timed = line.size() > 8 && std::ranges::all_of(line.substr(0, 8), [](char c) {
                               return c == ':' || (c >= '0' && c <= '9');
                           });
        records.push_back(timed ? line.substr(8) : line);
    }
    EXPECT_EQ(records, (std::vector<std::string>{" [INFO] Rotating certificate", " [INFO] Certificate rotated successfully"}))
        << log;

    const std::string debug = resolver.debug_string();
    EXPECT_THAT(debug, HasSubstr("RotatingCertResolver"));
    EXPECT_THAT(debug, HasSubstr("private_key"));
    EXPECT_THAT(debug, HasSubstr(resolver.resolve()->hash));
    // The PEM header line is 27 characters plus a newline, so offset 28 is where the encoded key
    // begins; 40 characters of it are enough to recognise a leak.
    EXPECT_THAT(debug, Not(HasSubstr(crypto::to_pem("PRIVATE KEY", key_.der).substr(28, 40))));
}

TEST_F(RotatingCertResolverTest, FailedRotationKeepsThePreviousCertificate) {
    // The constructor takes the key unchecked; the failure appears only when a certificate is
    // requested, as a false result.
    EXPECT_FALSE(RotatingCertResolver(crypto::PrivateKeyDer{crypto::PrivateKeyForm::pkcs8, {0x30, 0x00}})
                     .get_current_cert())
        << "a key that cannot sign makes no certificate";

    auto resolver = make_resolver();
    auto first = resolver.get_current_cert();
    ASSERT_TRUE(first);
    // A validity end past what a certificate can express makes the next one fail.
    clocks_.monotonic += RotatingCertResolver::rotation_interval;
    // This moment is still 800 seconds before the year 10000, so it is the 13 days added for the
    // end that go past the four-digit years a certificate can hold.
    clocks_.wall = std::chrono::system_clock::from_time_t(253'402'300'000);  // year 10000
    EXPECT_FALSE(resolver.get_current_cert());
    // The old certificate is replaced only once a new one exists, so handshakes keep working after
    // a failure.
    EXPECT_EQ(resolver.resolve(), *first);
}

}  // namespace
}  // namespace tarnwick
