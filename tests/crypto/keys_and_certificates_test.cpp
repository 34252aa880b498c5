/*
 * Checks key loading, key generation, public key export, self-signed certificates, certificate DER
 * and SHA-256 against OpenSSL itself. Inputs mostly come from the testkeys helpers, which call
 * OpenSSL directly, so the code under test is not judged by its own output alone. Results are
 * compared as keys or certificates with EVP_PKEY_eq and X509_cmp, or byte for byte where the
 * encoding itself matters.
 */
#include <chrono>
#include <ctime>
#include <string>

#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/certificate.h"
#include "crypto/key_generation.h"
#include "crypto/pem.h"
#include "crypto/private_key.h"
#include "crypto/public_key.h"
#include "crypto/self_signed_certificate.h"
#include "crypto/sha256.h"
#include "crypto_test_support.h"

namespace tarnwick::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Throws where a test would use ASSERT_TRUE, because GoogleTest's fatal assertions return without
// a value and so cannot be used in a function that returns one.
PrivateKeyDer key_from_pem(const std::string& pem) {
    auto key = first_private_key(pem);
    if (!key) throw std::runtime_error("no key in PEM");
    return *key;
}

TEST(LoadPrivateKey, LoadsEachFormAsTheSameKey) {
    EvpPkeyPtr ec = testkeys::ec_key();
    EvpPkeyPtr rsa = testkeys::rsa_key();
    // The cases hold raw key pointers, so `ec` and `rsa` have to outlive the loop. Each key
    // appears in two encodings, and both must load as the same key.
    const struct {
        const char* name;
        EVP_PKEY* key;
        std::string pem;
        PrivateKeyForm form;
    } cases[] = {
        {"ec pkcs8", ec.get(), testkeys::pkcs8_pem(ec.get()), PrivateKeyForm::pkcs8},
        {"ec sec1", ec.get(), testkeys::traditional_pem(ec.get()), PrivateKeyForm::sec1},
        {"rsa pkcs8", rsa.get(), testkeys::pkcs8_pem(rsa.get()), PrivateKeyForm::pkcs8},
        {"rsa pkcs1", rsa.get(), testkeys::traditional_pem(rsa.get()), PrivateKeyForm::pkcs1},
    };
    for (const auto& c : cases) {
        const PrivateKeyDer der = key_from_pem(c.pem);
        EXPECT_EQ(der.form, c.form) << c.name;
        auto loaded = load_private_key(der);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value for keys
        // it cannot compare, so a plain truth test would accept an error.
        EXPECT_EQ(EVP_PKEY_eq(loaded->get(), c.key), 1) << c.name;
    }
}

TEST(LoadPrivateKey, RefusesDerThatIsNotExactlyOneKeyOfTheStatedForm) {
    EvpPkeyPtr ec = testkeys::ec_key();
    const PrivateKeyDer sec1 = key_from_pem(testkeys::traditional_pem(ec.get()));
    // The key in front of the extra byte is still complete, so a loader that stops at the end of
    // the first DER structure without checking for leftovers would accept it.
    Der trailing = sec1.der;
    trailing.push_back(0);
    // One byte short, the outer DER length now claims more than the buffer holds.
    const Der truncated(sec1.der.begin(), sec1.der.end() - 1);
    const PrivateKeyDer cases[] = {
        {PrivateKeyForm::pkcs1, sec1.der},  // an EC key labelled RSA
        {PrivateKeyForm::pkcs8, sec1.der},
        {PrivateKeyForm::sec1, trailing},
        {PrivateKeyForm::sec1, truncated},
        {PrivateKeyForm::pkcs8, {}},
    };
    for (const auto& c : cases) {
        auto loaded = load_private_key(c);
        ASSERT_FALSE(loaded) << c.der.size();
        EXPECT_THAT(loaded.error().to_string(), StartsWith("Failed to load private key: "));
    }
}

TEST(KeyGeneration, WritesOneFreshP256KeyAsPkcs8) {
    auto first = generate_p256_key();
    auto second = generate_p256_key();
    ASSERT_TRUE(first && second);
    auto pem = private_key_pem(first->get());
    ASSERT_TRUE(pem) << pem.error();

    const auto sections = pem_sections(*pem);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].label, "PRIVATE KEY");
    auto loaded = load_private_key({PrivateKeyForm::pkcs8, sections[0].der});
    ASSERT_TRUE(loaded) << loaded.error();
    char group[64] = {};
    // OpenSSL reports P-256 under its older name, prime256v1.
    ASSERT_EQ(EVP_PKEY_get_group_name(loaded->get(), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(EVP_PKEY_eq(loaded->get(), first->get()), 1);
    // Two calls must give different keys, which a fixed or cached key would fail.
    EXPECT_NE(EVP_PKEY_eq(first->get(), second->get()), 1);
}

TEST(PublicKeyPem, IsTheSubjectPublicKeyInfoOfTheKey) {
    EvpPkeyPtr rsa = testkeys::rsa_key();
    EvpPkeyPtr ec = testkeys::ec_key();
    for (EVP_PKEY* key : {rsa.get(), ec.get()}) {
        auto pem = public_key_pem(key);
        ASSERT_TRUE(pem) << pem.error();
        EXPECT_THAT(*pem, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
        // BIO_new_mem_buf reads from the string in place without copying it, so `pem` must stay
        // alive and unchanged until parsing is done.
        BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
        EvpPkeyPtr parsed(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(EVP_PKEY_eq(parsed.get(), key), 1);
    }
}

TEST(SelfSignedCertificate, HasTheFixedNameWindowAndSignature) {
    EvpPkeyPtr ec = testkeys::ec_key();
    EvpPkeyPtr rsa = testkeys::rsa_key();
    // Ed25519 does its own hashing and OpenSSL refuses a separate digest for it, so this case
    // fails if the certificate is signed with SHA-256 for every key type.
    EvpPkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(ed);
    const struct {
        EVP_PKEY* key;
        int signature_nid;
    } cases[] = {
        {ec.get(), NID_ecdsa_with_SHA256},
        {rsa.get(), NID_sha256WithRSAEncryption},
        {ed.get(), NID_ED25519},
    };
    // A whole second, so that the exact bounds can be compared.
    const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
    for (const auto& c : cases) {
        auto certificate = make_self_signed_certificate(c.key, now);
        ASSERT_TRUE(certificate) << certificate.error();
        X509* cert = certificate->get();

        EXPECT_EQ(X509_get_signature_nid(cert), c.signature_nid);
        EXPECT_EQ(X509_verify(cert, c.key), 1);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), c.key), 1);
        char cn[128] = {};
        ASSERT_GT(X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn), 0);
        EXPECT_EQ(std::string(cn), self_signed_common_name);
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
        // The window runs from one day before `now` to 365 days after it: 1'699'913'600 to
        // 1'731'536'000.
        EXPECT_EQ(testkeys::asn1_to_time_t(X509_get0_notBefore(cert)), 1'700'000'000 - 86'400);
        EXPECT_EQ(testkeys::asn1_to_time_t(X509_get0_notAfter(cert)), 1'700'000'000 + 365 * 86'400);

        // Key and time are the same as before, so a serial derived from those two alone would
        // repeat here.
        auto again = make_self_signed_certificate(c.key, now);
        ASSERT_TRUE(again);
        EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(again->get())), 0);
        BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
        EXPECT_EQ(BN_is_negative(serial.get()), 0);
        // Exactly 128 bits means that the top bit is set, so the serial lies between 2^127 and
        // 2^128 - 1. A plain random 128-bit number would miss this about half the time.
        EXPECT_EQ(BN_num_bits(serial.get()), 128);
    }
}

TEST(Certificate, DerRoundTripsAndRefusesTrailingBytes) {
    EvpPkeyPtr key = testkeys::ec_key();
    X509Ptr original = testkeys::issue(key.get(), "leaf", nullptr, nullptr);
    auto der = certificate_der(original.get());
    ASSERT_TRUE(der) << der.error();
    EXPECT_EQ(*der, testkeys::certificate_der(original.get()));
    auto parsed = parse_certificate(*der);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(X509_cmp(parsed->get(), original.get()), 0);

    Der longer = *der;
    longer.push_back(0);
    EXPECT_FALSE(parse_certificate(longer));
    // Ten bytes end long before the length announced in the outer header.
    EXPECT_FALSE(parse_certificate(Der(der->begin(), der->begin() + 10)));
}

TEST(Sha256, MatchesKnownDigests) {
    const std::string abc = "abc";
    // The length is 3, so the string's terminating zero is not hashed.
    auto digest = sha256({reinterpret_cast<const unsigned char*>(abc.data()), abc.size()});
    ASSERT_TRUE(digest);
    const Sha256Digest expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                   0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                   0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(*digest, expected);
}

}  // namespace
}  // namespace tarnwick::crypto
