#pragma once

// What the WebTransport server needs from a QUIC + HTTP/3 endpoint, and nothing more:
// accepting session requests, and per session the streams the client opens. The
// server never opens streams and never uses datagrams, so neither is offered here.
//
// Rules every implementation keeps:
// - Every asynchronous operation honours per-operation cancellation (the cancellation
//   slot of its completion handler, or of the awaiting coroutine). A cancelled
//   operation completes with boost::asio::error::operation_aborted and consumes
//   nothing: no byte, no stream. The server waits for several of these at once and
//   abandons the ones that lose the race, so a cancelled accept must leave its stream
//   for the next accept, and a cancelled read must leave its bytes for the next read.
// - Operations of one object are never started concurrently by the server (at most one
//   read, one write, one accept of each kind at a time).
// - Closing a session makes every pending and later operation on it and on its streams
//   complete (with an error, or end of stream), so that tasks waiting on it finish.
// - Objects are shared (std::shared_ptr) and internally synchronised: close() may be
//   called from any thread while the session's own task is waiting on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"
#include "streaming/byte_stream.h"

namespace tarnwick {
class RotatingCertResolver;
}

namespace tarnwick::webtransport {

// The halves of a stream the client opened (STOP_SENDING, FIN and RESET_STREAM
// underneath), in the transport-neutral form that file transfers take.
using ReceiveStream = ReadableByteStream;
using SendStream = WritableByteStream;

// A bidirectional stream as its two halves, so that reading and writing can be owned
// by different parts of the program.
struct BidirectionalStream {
    std::shared_ptr<ReceiveStream> receive;
    std::shared_ptr<SendStream> send;
};

// One established WebTransport session. Dropping the last handle closes it with code 0.
class TransportSession {
public:
    virtual ~TransportSession() = default;

    // The next unidirectional stream the client opened, in the order it opened them.
    virtual boost::asio::awaitable<Result<std::shared_ptr<ReceiveStream>>> accept_unidirectional_stream() = 0;
    // The next bidirectional stream the client opened, in the order it opened them.
    virtual boost::asio::awaitable<Result<BidirectionalStream>> accept_bidirectional_stream() = 0;
    // Closes the session, and with it the QUIC connection, with an application close
    // carrying `reason` and the HTTP/3 error code that `code` maps to
    // (0x52E4A40FA8DB + code + code / 30). Returns at once; closing twice is harmless.
    virtual void close(std::uint32_t code, std::string_view reason) = 0;
    // The client presented a valid token: from now on the transport holds its connection
    // as an authenticated one, apart from those of clients that did not (yet).
    virtual void mark_authenticated() = 0;
};

// A WebTransport CONNECT request that has not been answered yet. Dropping it unanswered
// refuses it.
class TransportSessionRequest {
public:
    virtual ~TransportSessionRequest() = default;

    // Answers with status 200 and returns the session.
    virtual boost::asio::awaitable<Result<std::shared_ptr<TransportSession>>> accept() = 0;
};

// The listening endpoint.
class TransportSessionAcceptor {
public:
    virtual ~TransportSessionAcceptor() = default;

    // Where it listens, as "address:port" (for the log line).
    virtual std::string local_address() const = 0;
    // The next incoming session request. Authority and path are not examined.
    virtual boost::asio::awaitable<Result<std::shared_ptr<TransportSessionRequest>>> accept() = 0;
    // Closes every connection with an application close (`code`, `reason`) and stops
    // listening; pending and later accepts fail.
    virtual void shutdown(std::uint32_t code, std::string_view reason) = 0;
};

// Creates the listening endpoint on `port` of every IPv4 interface, or of the address the
// factory was made for (TLS 1.3 only, ALPN "h3", no client certificates, certificates
// from `certificates`), running on `executor`. Fails when the endpoint cannot be
// created, for instance when the port is taken.
using EndpointFactory = std::function<Result<std::unique_ptr<TransportSessionAcceptor>>(
    boost::asio::any_io_executor executor, std::shared_ptr<RotatingCertResolver> certificates, std::uint16_t port)>;

// Copyable handle for readers that hold their stream by value (MessageReader).
class SharedReceiveStream {
public:
    explicit SharedReceiveStream(std::shared_ptr<ReceiveStream> stream) : stream_(std::move(stream)) {}

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return stream_->async_read_some(buffers, std::forward<ReadToken>(token));
    }

    ReceiveStream& get() const { return *stream_; }

private:
    std::shared_ptr<ReceiveStream> stream_;
};

}  // namespace tarnwick::webtransport
