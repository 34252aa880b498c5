#pragma once

// The control connection's TLS stream is part of this interface, so this header brings in
// Asio's TCP and SSL headers: include it only where control connections are served.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "controlserver/cn_data.h"
#include "core/error.h"
#include "crypto/openssl_handles.h"

namespace tarnwick {

using ControlTlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A control connection whose handshake is complete, with the caller's identity.
struct TlsCNConnection {
    ControlTlsStream stream;
    CNData cn_data;
};

// Turns accepted TCP connections into authenticated TLS connections of the control API.
class TlsCNAcceptor {
public:
    // The production limit on the whole TLS handshake of one connection.
    static constexpr std::chrono::seconds handshake_time_limit{10};

    // `context` is normally make_control_tls_context()'s; it verifies the client's
    // certificate chain. Shared by every connection accepted here.
    TlsCNAcceptor(crypto::SslCtxPtr context, std::chrono::steady_clock::duration handshake_limit);

    // Runs the server handshake on `socket` within the handshake limit and reads the
    // client's common name. On failure the connection is already closed, nothing was
    // sent above TLS, nothing was logged, and the error says why: "missing client
    // certificate", "invalid client certificate" (no usable first common name), or a
    // handshake failure or timeout (which includes an unverifiable certificate).
    //
    // Safe to call concurrently. Run it on the socket's executor, a strand when the
    // runtime has several threads: the deadline cancels the handshake from there. The
    // acceptor must outlive the call.
    boost::asio::awaitable<Result<TlsCNConnection>> accept(boost::asio::ip::tcp::socket socket) const;

private:
    crypto::SslCtxPtr context_;
    std::chrono::steady_clock::duration handshake_limit_;
};

}  // namespace tarnwick
