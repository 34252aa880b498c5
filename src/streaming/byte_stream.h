#pragma once

// A byte stream as two halves, one to read and one to write, whatever carries it: a
// WebTransport stream, a WebRTC data channel. Each half may be owned by a different part
// of the program.

#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"

namespace tarnwick {

// The half the peer writes into.
class ReadableByteStream {
public:
    using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    virtual ~ReadableByteStream() = default;

    // Asio AsyncReadStream shape: reads at least one byte into the first non-empty
    // buffer. Completes with boost::asio::error::eof once the peer finished the stream
    // and every byte was read; with another error when the stream was reset or the
    // connection carrying it ended.
    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            first = boost::asio::mutable_buffer(*it);
            if (first.size() > 0) break;
        }
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) {
                start_read_some(buffer, ReadHandler(std::move(handler)));
            },
            token, first);
    }

    // Tells the peer to stop sending, with an application error code; later reads fail.
    virtual void stop_sending(std::uint32_t code) = 0;

protected:
    // The buffer stays valid until `handler` has been called. The handler is called
    // through its associated executor, never from inside this call.
    virtual void start_read_some(boost::asio::mutable_buffer buffer, ReadHandler handler) = 0;
};

// The half this side writes into.
class WritableByteStream {
public:
    virtual ~WritableByteStream() = default;

    // Writes every byte (waiting for flow-control credit as needed). `bytes` stays
    // valid until the operation completes.
    virtual boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) = 0;
    // Ends the stream after what was written.
    virtual boost::asio::awaitable<Result<void>> finish() = 0;
    // Abandons the stream with an application error code.
    virtual void reset(std::uint32_t code) = 0;
};

}  // namespace tarnwick
