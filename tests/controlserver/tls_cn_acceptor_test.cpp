/*
 * Drives TlsCNAcceptor over real connections and checks what each side saw: the common name or
 * error on the server, the bytes and certificate on the client. The fixture's tests go through the
 * compiled-in CA and cover accepted certificates, broken chains and odd subject names. The
 * remaining tests build their own acceptor, one to compare TLS versions and one to time a client
 * that never speaks.
 */
#include "controlserver/tls_cn_acceptor.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/spawn.h"
#include "tls_test_support.h"

namespace tarnwick::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Connections through the compiled-in CA, with client certificates from its key in the
// build directory.
class TlsCNAcceptorDevCa : public ::testing::Test {
protected:
    // GTEST_SKIP here also keeps the test body from running, so the bodies may dereference ca_
    // without checking it.
    void SetUp() override {
        ca_ = dev_ca();
        if (!ca_) GTEST_SKIP() << "the compiled-in CA is not this build's development CA";
    }

    // Through the production context.
    Outcome connect(const Credentials* client) {
        // Each call builds a fresh context, because the acceptor takes it over by move. A null
        // client means that no certificate is presented. Failure is thrown because the ASSERT
        // macros need a function returning void; GoogleTest reports the exception as a test
        // failure.
        auto context = make_control_tls_context(fixed_server_certificate());
        if (!context) throw std::runtime_error(context.error().to_string());
        return connect_once(TlsCNAcceptor(std::move(*context), 5s), {.credentials = client});
    }

    std::optional<Credentials> ca_;
};

TEST_F(TlsCNAcceptorDevCa, ClientCertificateFromTheIssueScriptYieldsItsCommonName) {
    auto client = issue_with_script("0a1b.tarnwick");
    ASSERT_TRUE(client) << client.error();

    const Outcome outcome = connect(&*client);

    // The server's outcome has two layers: an empty optional means the acceptor never finished,
    // while a filled one holds either the connection data or an error. The outer layer must be
    // checked first, as the next line dereferences it.
    ASSERT_TRUE(outcome.server.has_value()) << "the acceptor did not finish";
    ASSERT_TRUE(*outcome.server) << outcome.server->error();
    EXPECT_EQ(**outcome.server, CNData{"0a1b.tarnwick"});
    EXPECT_EQ(outcome.client_received, server_greeting);
    EXPECT_EQ(outcome.server_certificate_cn, "control server");
}

// Every way of failing the chain check ends the connection in the handshake, before a
// single byte of application data.
TEST_F(TlsCNAcceptorDevCa, RefusesClientsTheCompiledCaDoesNotVouchFor) {
    struct Case {
        const char* name;
        // A function rather than a value, so that the certificate is issued inside the loop, where
        // a failure is reported under the case's name.
        std::function<Result<Credentials>()> client;  // an empty Credentials: no certificate
    };
    // The second case shares only the authority's name, so comparing issuer names without
    // verifying the signature would let it in. The last two come from the same script as the
    // accepted certificate and differ in their validity dates.
    const std::vector<Case> cases = {
        {"no client certificate", [] { return Result<Credentials>(Credentials{}); }},
        {"another CA of the same name",
         [] { return Result<Credentials>(issue_client(make_authority("Tarnwick CA"), {utf8_cn("0a1b.tarnwick")})); }},
        {"expired",
         [] { return issue_with_script("0a1b.tarnwick", {"--not-before", "20200101000000Z", "--not-after", "20210101000000Z"}); }},
        {"not yet valid",
         [] { return issue_with_script("0a1b.tarnwick", {"--not-before", "20990101000000Z", "--not-after", "21000101000000Z"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = c.client();
        ASSERT_TRUE(client) << client.error();

        const Outcome outcome = connect(client->certificate ? &*client : nullptr);

        ASSERT_TRUE(outcome.server.has_value()) << "the acceptor did not finish";
        ASSERT_FALSE(*outcome.server) << "accepted as " << (*outcome.server)->common_name;
        EXPECT_THAT(outcome.server->error().to_string(), HasSubstr("TLS handshake failed"));
        // In TLS 1.3 a client can finish its side of the handshake before the server has judged
        // its certificate. The proof of refusal is therefore that no greeting arrived, not that
        // the client saw its handshake fail.
        EXPECT_EQ(outcome.client_received, "");
    }
}

// The certificate itself is genuine here; what is judged is the first common name.
TEST_F(TlsCNAcceptorDevCa, TakesTheFirstCommonNameOnlyIfItIsPlainUtf8Text) {
    struct Case {
        const char* name;
        std::vector<NameEntry> subject;
        std::optional<std::string> common_name;  // nullopt: refused as "invalid client certificate"
    };
    // The BMPString values pass an explicit length because they contain zero bytes, at which a
    // plain literal would end. A usable second name must not rescue an unusable first one. In the
    // IA5String case, \xC3 opens a two-byte UTF-8 sequence but "(" cannot continue it, and \xFF
    // occurs nowhere in UTF-8.
    const std::vector<Case> cases = {
        {"UTF8String", {utf8_cn("Z\xC3\xB6\xC3\xAB.tarnwick")}, "Z\xC3\xB6\xC3\xAB.tarnwick"},
        {"PrintableString", {{NID_commonName, V_ASN1_PRINTABLESTRING, "0a1b.tarnwick"}}, "0a1b.tarnwick"},
        {"IA5String", {{NID_commonName, V_ASN1_IA5STRING, "ops@0a1b.tarnwick"}}, "ops@0a1b.tarnwick"},
        {"NumericString", {{NID_commonName, V_ASN1_NUMERICSTRING, "0123 4567"}}, "0123 4567"},
        {"two common names", {utf8_cn("first.tarnwick"), utf8_cn("second.tarnwick")}, "first.tarnwick"},
        {"common name after other attributes",
         {{NID_organizationName, V_ASN1_UTF8STRING, "Ops"}, utf8_cn("0a1b.tarnwick")}, "0a1b.tarnwick"},
        {"BMPString", {{NID_commonName, V_ASN1_BMPSTRING, std::string("\0a\0.\0t", 6)}}, std::nullopt},
        {"T61String", {{NID_commonName, V_ASN1_T61STRING, "0a1b.tarnwick"}}, std::nullopt},
        {"BMPString first, usable second",
         {{NID_commonName, V_ASN1_BMPSTRING, std::string("\0a", 2)}, utf8_cn("0a1b.tarnwick")}, std::nullopt},
        {"no common name", {{NID_organizationName, V_ASN1_UTF8STRING, "Ops"}}, std::nullopt},
        // OpenSSL will not even parse a UTF8String that is not UTF-8, but it takes the
        // ASCII types byte by byte.
        {"IA5String, not UTF-8", {{NID_commonName, V_ASN1_IA5STRING, "0a1b\xC3(.tarnwick"}}, std::nullopt},
        {"PrintableString, not UTF-8", {{NID_commonName, V_ASN1_PRINTABLESTRING, "0a1b\xFF.tarnwick"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Credentials client = issue_client(*ca_, c.subject);

        const Outcome outcome = connect(&client);

        ASSERT_TRUE(outcome.server.has_value()) << "the acceptor did not finish";
        if (c.common_name) {
            ASSERT_TRUE(*outcome.server) << outcome.server->error();
            EXPECT_EQ((*outcome.server)->common_name, *c.common_name);
            EXPECT_EQ(outcome.client_received, server_greeting);
        } else {
            ASSERT_FALSE(*outcome.server) << "accepted as " << (*outcome.server)->common_name;
            // The exact text matters: a chain failure would read "TLS handshake failed", so this
            // shows that the name was the reason for refusal.
            EXPECT_EQ(outcome.server->error().to_string(), "invalid client certificate");
            EXPECT_EQ(outcome.client_received, "") << "a refused client was answered";
        }
    }
}

// The same client that TLS 1.3 lets in is refused when it cannot go beyond TLS 1.2.
TEST(TlsCNAcceptor, RefusesTls12Clients) {
    // With a CA made on the spot and handed to the acceptor as PEM, this test needs no development
    // CA and is not skipped without one.
    const Credentials ca = make_authority("Tarnwick CA");
    const Credentials client = issue_client(ca, {utf8_cn("0a1b.tarnwick")});
    const TlsCNAcceptor acceptor = acceptor_for(to_pem(ca.certificate.get()), fixed_server_certificate());

    // The control run: acceptor and certificate stay the same for both connections, so the version
    // cap alone can explain the refusal below.
    const Outcome tls13 = connect_once(acceptor, {.credentials = &client, .max_version = TLS1_3_VERSION});
    ASSERT_TRUE(tls13.server.has_value() && *tls13.server) << "the TLS 1.3 client was not accepted";

    const Outcome tls12 = connect_once(acceptor, {.credentials = &client, .max_version = TLS1_2_VERSION});
    ASSERT_TRUE(tls12.server.has_value()) << "the acceptor did not finish";
    ASSERT_FALSE(*tls12.server);
    EXPECT_THAT(tls12.server->error().to_string(), HasSubstr("TLS handshake failed"));
    EXPECT_EQ(tls12.server_certificate_cn, "") << "a TLS 1.2 handshake completed";
}

// A bare TCP client connects and then only reads, so the server waits for a TLS greeting that
// never comes. Both ends run as coroutines on one io_context, and the results are examined after
// it stops.
TEST(TlsCNAcceptor, SilentClientIsCutOffAtTheHandshakeLimit) {
    constexpr auto limit = 300ms;
    auto context = make_control_tls_context(fixed_server_certificate());
    ASSERT_TRUE(context) << context.error();
    const TlsCNAcceptor acceptor(std::move(*context), limit);
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client reads back through
    // local_endpoint(). The listener is already listening once constructed, so it does not matter
    // which coroutine starts first.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});

    std::optional<Result<TlsCNConnection>> accepted;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto socket = co_await listener.async_accept(asio::use_awaitable);
            accepted.emplace(co_await acceptor.accept(std::move(socket)));
        },
        rethrow_fault);

    std::optional<boost::system::error_code> client_end;
    std::chrono::steady_clock::duration connected_for{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::ip::tcp::socket socket(io);
            // Taken before connecting, so it precedes the start of the server's deadline.
            const auto connected = std::chrono::steady_clock::now();
            co_await socket.async_connect(listener.local_endpoint(), asio::use_awaitable);
            char byte;
            // as_tuple delivers the disconnect as a value. Thrown as an exception, it would skip
            // the two assignments below and leave client_end empty.
            auto [error, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
            connected_for = std::chrono::steady_clock::now() - connected;
            // If a byte did arrive, an error code meaning success is stored, which fails the check
            // that the connection ended without data.
            client_end = n == 0 ? error : boost::system::error_code{};
        },
        rethrow_fault);
    // Returns early once both coroutines are done, normally soon after the 300 ms limit. The 10 s
    // cap keeps a missing cut-off from hanging the test and leaves one of the optionals empty
    // instead.
    io.run_for(10s);

    ASSERT_TRUE(accepted.has_value()) << "the handshake limit did not end the connection";
    ASSERT_FALSE(*accepted);
    EXPECT_EQ(accepted->error().to_string(), "TLS handshake timed out");
    ASSERT_TRUE(client_end.has_value()) << "the client's connection stayed open";
    EXPECT_TRUE(*client_end) << "the server sent something to a silent client";
    EXPECT_GE(connected_for, limit) << "cut off before the limit";
}

}  // namespace
}  // namespace tarnwick::test
