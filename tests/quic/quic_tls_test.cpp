/*
 * Checks that server TLS credentials are built from a resolver's certificate, that they are
 * refused when key or chain is unusable, and that a session can be made from them. Each test
 * generates its own key and certificate, so none depends on another. The refusal tests copy the
 * shared, const certificate and spoil one part of the copy before calling create.
 */
#include "quic/quic_tls.h"

#include <cstring>

#include <gtest/gtest.h>

#include "crypto/private_key.h"
#include "crypto_test_support.h"
#include "certs/rotating_cert_resolver.h"

namespace tarnwick::quic {
namespace {

crypto::PrivateKeyDer fresh_pkcs8_key() {
    auto key = testkeys::ec_key("P-256");
    return *crypto::to_pkcs8(key.get());
}

std::shared_ptr<const RotatingCertificate> fresh_certificate() {
    RotatingCertResolver resolver(fresh_pkcs8_key());
    auto certificate = resolver.get_current_cert();
    EXPECT_TRUE(certificate) << certificate.error();
    return *certificate;
}

TEST(ServerCredentialsTest, PresentsTheResolversCertificate) {
    auto certificate = fresh_certificate();
    auto credentials = ServerCredentials::create(*certificate);
    ASSERT_TRUE(credentials) << credentials.error();

    // The datum points into memory owned by the credentials, so it is not freed here. Sizes are
    // compared first, because memcmp over der.size() bytes could otherwise read past it.
    gnutls_datum_t presented{};
    ASSERT_EQ(gnutls_certificate_get_crt_raw((*credentials)->get(), 0, 0, &presented), 0);
    const auto& der = certificate->chain_der.front();
    ASSERT_EQ(presented.size, der.size());
    EXPECT_EQ(std::memcmp(presented.data, der.data(), der.size()), 0);
}

TEST(ServerCredentialsTest, RefusesAKeyThatDoesNotMatchTheCertificate) {
    auto certificate = *fresh_certificate();
    // Another P-256 key: valid in itself and of the same kind, so only the mismatch can cause the
    // refusal.
    certificate.private_key = fresh_pkcs8_key();
    auto credentials = ServerCredentials::create(certificate);
    EXPECT_FALSE(credentials);
}

TEST(ServerCredentialsTest, RefusesACorruptCertificate) {
    auto certificate = *fresh_certificate();
    // Half the bytes remain, fewer than the length in the DER header announces.
    certificate.chain_der.front().resize(certificate.chain_der.front().size() / 2);
    EXPECT_FALSE(ServerCredentials::create(certificate));
}

TEST(ServerCredentialsTest, RefusesAnEmptyChain) {
    auto certificate = *fresh_certificate();
    certificate.chain_der.clear();
    EXPECT_FALSE(ServerCredentials::create(certificate));
}

TEST(QuicTlsSessionTest, ServerSessionIsMadeWithTheQuicPriorities) {
    auto priority = make_quic_tls_priority();
    ASSERT_TRUE(priority) << priority.error();
    auto credentials = ServerCredentials::create(*fresh_certificate());
    ASSERT_TRUE(credentials) << credentials.error();
    // Left empty, since only its address is compared. It is declared before the session, which
    // holds a pointer to it, and so outlives it.
    ngtcp2_crypto_conn_ref conn_ref{};
    auto session = make_server_tls_session(priority->get(), **credentials, &conn_ref);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(gnutls_session_get_ptr(session->get()), &conn_ref);
}

}  // namespace
}  // namespace tarnwick::quic
