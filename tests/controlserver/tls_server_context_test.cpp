/*
 * Checks how the control server's TLS context treats certificates, first the CA text built into
 * the program and then handshakes made with throwaway authorities. The CA test parses
 * compiled_ca_pem and examines the certificate directly through OpenSSL. The anchor and selector
 * tests build contexts from PEM text made on the spot. Where a handshake is needed, connect_once
 * runs a client against the acceptor and the test reads the verdict, the client's common name and
 * the shown server certificate from the Outcome. The selector test keeps one acceptor throughout
 * and swaps the credentials behind it between connections.
 */
#include "controlserver/tls_server_context.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "controlserver/ca_certificate.h"
#include "tls_test_support.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// Looks through two layers: the optional is empty when the acceptor gave no answer in time, and
// the Result inside holds an error when it refused. Both give false, so a test that needs a real
// refusal has to check has_value itself.
bool accepted(const Outcome& outcome) { return outcome.server && *outcome.server; }

TEST(TlsServerContext, CompiledCaIsASelfSignedP384AuthorityNamedTarnwickCa) {
    auto anchors = parse_pem_certificates(compiled_ca_pem());
    ASSERT_TRUE(anchors) << anchors.error();
    ASSERT_EQ(anchors->size(), 1u);
    X509* const ca = anchors->front().get();

    const X509_NAME* subject = X509_get_subject_name(ca);
    // Equal subject and issuer names show that the certificate claims to be its own issuer.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(ca)), 0);
    char common_name[64] = {};
    X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name);
    EXPECT_STREQ(common_name, "Tarnwick CA");

    EXPECT_EQ(X509_get_version(ca), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(ca), NID_ecdsa_with_SHA256);
    const EVP_PKEY* key = X509_get0_pubkey(ca);
    ASSERT_NE(key, nullptr);
    char curve[32] = {};
    EXPECT_TRUE(EVP_PKEY_get_group_name(key, curve, sizeof curve, nullptr));
    EXPECT_STREQ(curve, "secp384r1");

    // Self-signature, CA:TRUE, certificate signing: what X509_check_issued demands of an issuer.
    EXPECT_EQ(X509_check_issued(ca, ca), X509_V_OK);
    // X509_check_ca returns nonzero for several kinds of authority, older forms without basic
    // constraints among them. The extension is therefore decoded below to see the CA flag itself.
    EXPECT_TRUE(X509_check_ca(ca));
    // OpenSSL writes 1 here for a critical extension, 0 for a non-critical one and a negative
    // value when it cannot return a single one.
    int critical = -1;
    BASIC_CONSTRAINTS* constraints =
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_basic_constraints, &critical, nullptr));
    // The decoded structure belongs to the test, which releases it with BASIC_CONSTRAINTS_free
    // after the two checks.
    ASSERT_NE(constraints, nullptr);
    EXPECT_TRUE(constraints->ca);
    EXPECT_EQ(critical, 1);
    BASIC_CONSTRAINTS_free(constraints);
    // Exact equality, so an additional usage bit fails the test as much as a missing one.
    EXPECT_EQ(X509_get_key_usage(ca), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    ASSERT_NE(X509_get0_subject_key_id(ca), nullptr);
    ASSERT_NE(X509_get0_authority_key_id(ca), nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(ca), X509_get0_authority_key_id(ca)), 0);

    if (!dev_ca_dir().empty()) {
        int days = 0, seconds = 0;
        // Gives the span from notBefore to notAfter as whole days plus leftover seconds. 3650 is
        // 10 times 365, so leap days are not counted in the ten years.
        ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(ca), X509_get0_notAfter(ca)));
        EXPECT_EQ(days, 3650) << "the development CA should be valid for ten years";
    }
}

TEST(TlsServerContext, RefusesTrustAnchorTextWithoutACertificate) {
    const std::string certificate = to_pem(make_authority("Tarnwick CA").certificate.get());
    // Half of the PEM text followed by a proper end line: both markers are there, but the body
    // between them is cut short.
    const std::string truncated = certificate.substr(0, certificate.size() / 2) + "-----END CERTIFICATE-----\n";
    std::string key_only;
    {
        crypto::EvpPkeyPtr key = make_key();
        crypto::BioPtr bio(BIO_new(BIO_s_mem()));
        ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
        char* data = nullptr;
        key_only.assign(data, static_cast<std::size_t>(BIO_get_mem_data(bio.get(), &data)));
    }
    for (const std::string& text : {std::string(), std::string("not PEM at all"), key_only, truncated}) {
        SCOPED_TRACE(text);
        auto context = make_control_tls_context(text, fixed_server_certificate());
        ASSERT_FALSE(context);
        // Being refused is not enough. The message has to blame the trust anchor, so that a
        // failure elsewhere in building the context cannot pass for this one.
        EXPECT_THAT(context.error().to_string(), ::testing::StartsWith("trust anchor: "));
    }
}

TEST(TlsServerContext, TrustsEveryCertificateOfTheAnchorTextAndNoOther) {
    const Credentials first = make_authority("Tarnwick CA");
    const Credentials second = make_authority("Tarnwick CA 2");
    const Credentials stranger = make_authority("Tarnwick CA 3");
    // Both authorities go into one text, one PEM block after the other. Reading just the first
    // block would make the from_second handshake fail.
    const TlsCNAcceptor acceptor = acceptor_for(to_pem(first.certificate.get()) + to_pem(second.certificate.get()),
                                                fixed_server_certificate());

    const Credentials from_first = issue_client(first, {utf8_cn("first.tarnwick")});
    const Credentials from_second = issue_client(second, {utf8_cn("second.tarnwick")});
    const Credentials from_stranger = issue_client(stranger, {utf8_cn("stranger.tarnwick")});

    const Outcome outcome_first = connect_once(acceptor, {.credentials = &from_first});
    ASSERT_TRUE(accepted(outcome_first));
    EXPECT_EQ((*outcome_first.server)->common_name, "first.tarnwick");
    const Outcome outcome_second = connect_once(acceptor, {.credentials = &from_second});
    ASSERT_TRUE(accepted(outcome_second));
    EXPECT_EQ((*outcome_second.server)->common_name, "second.tarnwick");
    EXPECT_FALSE(accepted(connect_once(acceptor, {.credentials = &from_stranger})));
}

// The resolver swaps the certificate while the server runs; each handshake must be asked
// afresh, and a selector that fails refuses only that handshake.
TEST(TlsServerContext, AsksTheCertificateSelectorOnEveryHandshake) {
    const Credentials ca = make_authority("Tarnwick CA");
    const Credentials client = issue_client(ca, {utf8_cn("0a1b.tarnwick")});
    // The selector captures a copy of this pointer, so the test and the acceptor look at the same
    // atomic slot and a store here is seen by the next handshake.
    auto current = std::make_shared<std::atomic<std::shared_ptr<const Credentials>>>(
        std::make_shared<const Credentials>(make_server_credentials("self-signed")));
    const TlsCNAcceptor acceptor =
        acceptor_for(to_pem(ca.certificate.get()), [current](SSL* ssl) -> Result<void> {
            // One load per handshake keeps the certificate and key of a single pair together, even
            // if the slot is swapped meanwhile.
            const std::shared_ptr<const Credentials> server = current->load();
            if (!server) return fail("no certificate yet");
            return present(server)(ssl);
        });

    const Outcome before = connect_once(acceptor, {.credentials = &client});
    ASSERT_TRUE(accepted(before));
    EXPECT_EQ(before.server_certificate_cn, "self-signed");

    current->store(std::make_shared<const Credentials>(make_server_credentials("signed")));
    const Outcome after = connect_once(acceptor, {.credentials = &client});
    ASSERT_TRUE(accepted(after));
    EXPECT_EQ(after.server_certificate_cn, "signed");

    current->store(nullptr);
    const Outcome refused = connect_once(acceptor, {.credentials = &client});
    // An empty optional would mean that time ran out, so it is ruled out before the refusal itself
    // is checked.
    ASSERT_TRUE(refused.server.has_value()) << "the acceptor did not finish";
    EXPECT_FALSE(*refused.server);
    // The client records the name after a successful handshake, so an empty name shows that it was
    // not shown a certificate in a completed one.
    EXPECT_EQ(refused.server_certificate_cn, "");

    current->store(std::make_shared<const Credentials>(make_server_credentials("signed again")));
    // The same acceptor works again once the slot is filled, so the failed selection left nothing
    // behind.
    const Outcome again = connect_once(acceptor, {.credentials = &client});
    ASSERT_TRUE(accepted(again));
    EXPECT_EQ(again.server_certificate_cn, "signed again");
}

}  // namespace
}  // namespace tarnwick::test
