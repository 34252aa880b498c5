#include "controlserver/tls_cn_acceptor.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

#include "core/utf8.h"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// The first common name of the peer certificate's subject, if it is text we can trust
// to mean the same to us as to the issuer: one of the ASCII-compatible string types
// holding UTF-8. Other types (BMPString, T61String, ...) would need conversion whose
// result the management system never checked.
Result<std::string> client_common_name(SSL* ssl) {
    const crypto::X509Ptr certificate(SSL_get1_peer_certificate(ssl));
    if (!certificate) return fail("missing client certificate");

    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0) return fail("invalid client certificate");
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    if (!value) return fail("invalid client certificate");

    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
            break;
        default:
            return fail("invalid client certificate");
    }
    const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                 static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (!is_valid_utf8(bytes)) return fail("invalid client certificate");
    return std::string(bytes);
}

// A refused connection gets no answer: the socket is closed as it stands.
void drop(ControlTlsStream& stream) {
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
}

}  // namespace

TlsCNAcceptor::TlsCNAcceptor(crypto::SslCtxPtr context, std::chrono::steady_clock::duration handshake_limit)
    : context_(std::move(context)), handshake_limit_(handshake_limit) {}

asio::awaitable<Result<TlsCNConnection>> TlsCNAcceptor::accept(asio::ip::tcp::socket socket) const {
    ERR_clear_error();
    crypto::SslPtr ssl(SSL_new(context_.get()));
    if (!ssl) {
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return std::unexpected(Error(crypto::openssl_error_text()).context("TLS handshake failed"));
    }
    // The stream takes ownership of the SSL object.
    ControlTlsStream stream(std::move(socket), ssl.release());

    asio::steady_timer deadline(stream.get_executor(), handshake_limit_);
    const auto [order, handshake_error, deadline_error] =
        co_await asio::experimental::make_parallel_group(
            stream.async_handshake(asio::ssl::stream_base::server, asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)deadline_error;

    if (order[0] == 1) {
        drop(stream);
        co_return fail("TLS handshake timed out");
    }
    if (handshake_error) {
        drop(stream);
        co_return fail("TLS handshake failed: " + handshake_error.message());
    }

    auto common_name = client_common_name(stream.native_handle());
    if (!common_name) {
        drop(stream);
        co_return std::unexpected(std::move(common_name.error()));
    }
    co_return TlsCNConnection{std::move(stream), CNData{std::move(*common_name)}};
}

}  // namespace tarnwick
