#pragma once

// An in-memory WebTransport endpoint: the test plays the browser from its own thread
// while the server runs on an io_context thread. Every wait of the test side is
// bounded by time_bound, so that a lost message fails a test instead of hanging it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/channel.h"
#include "core/stop_source.h"
#include "webtransport/webtransport_transport.h"

namespace tarnwick::testing {

inline constexpr std::chrono::seconds time_bound{10};

// Bytes from the test (the client) to the server. Ends with FIN, or fails when the
// session closes.
class FakeReceiveStream final : public webtransport::ReceiveStream {
public:
    explicit FakeReceiveStream(boost::asio::any_io_executor executor);

    void push(std::vector<std::uint8_t> bytes);
    void finish();
    // Fails pending and later reads.
    void break_stream();
    std::optional<std::uint32_t> stop_sending_code() const;

    void stop_sending(std::uint32_t code) override;

protected:
    void start_read_some(boost::asio::mutable_buffer buffer, ReadHandler handler) override;

private:
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer buffer);

    boost::asio::any_io_executor executor_;
    // An empty chunk stands for FIN.
    BoundedChannel<std::vector<std::uint8_t>> chunks_;
    std::vector<std::uint8_t> partial_;  // only touched by the one read in flight
    std::size_t partial_used_ = 0;
    bool finished_ = false;
    mutable std::mutex mutex_;
    bool broken_ = false;  // what was pushed but not read yet is gone
    std::optional<std::uint32_t> stop_sending_code_;
};

// Bytes from the server to the test. A stalled stream holds every write until it is
// released or the session closes, like a client that stopped reading.
class FakeSendStream final : public webtransport::SendStream {
public:
    explicit FakeSendStream(boost::asio::any_io_executor executor);

    boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<Result<void>> finish() override;
    void reset(std::uint32_t code) override;

    void stall() { stalled_ = true; }
    void release();
    void break_stream();
    // True once a write is being held by stall().
    bool wait_for_held_write() const;
    // Waits until at least `count` complete frames were written; the payloads so far.
    std::vector<std::vector<std::uint8_t>> wait_for_frames(std::size_t count) const;
    std::vector<std::vector<std::uint8_t>> frames() const;
    // Every byte written so far, and whether the stream was finished after them.
    std::vector<std::uint8_t> written() const;
    bool finished() const;
    std::optional<std::uint32_t> reset_code() const;

private:
    std::vector<std::vector<std::uint8_t>> frames_locked() const;

    std::atomic<bool> stalled_{false};
    StopSource released_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::uint8_t> written_;
    bool broken_ = false;
    bool finished_ = false;
    bool holding_ = false;
    std::optional<std::uint32_t> reset_code_;
};

struct FakeBidiStream {
    std::shared_ptr<FakeReceiveStream> to_server;
    std::shared_ptr<FakeSendStream> from_server;
};

struct CloseRecord {
    std::uint32_t code = 0;
    std::string reason;
    friend bool operator==(const CloseRecord&, const CloseRecord&) = default;
};

class FakeSession final : public webtransport::TransportSession {
public:
    explicit FakeSession(boost::asio::any_io_executor executor);

    // The client opens streams.
    std::shared_ptr<FakeReceiveStream> open_unidirectional();
    FakeBidiStream open_bidirectional();

    boost::asio::awaitable<Result<std::shared_ptr<webtransport::ReceiveStream>>> accept_unidirectional_stream() override;
    boost::asio::awaitable<Result<webtransport::BidirectionalStream>> accept_bidirectional_stream() override;
    void close(std::uint32_t code, std::string_view reason) override;
    void mark_authenticated() override { authenticated_ = true; }
    bool authenticated() const { return authenticated_; }

    // The first close, once there was one (waits at most time_bound).
    std::optional<CloseRecord> wait_for_close() const;
    // The first close if there was one by now.
    std::optional<CloseRecord> closed() const;

private:
    boost::asio::any_io_executor executor_;
    BoundedChannel<std::shared_ptr<webtransport::ReceiveStream>> unidirectional_;
    BoundedChannel<webtransport::BidirectionalStream> bidirectional_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<CloseRecord> close_;
    std::atomic<bool> authenticated_ = false;
    std::vector<std::shared_ptr<FakeReceiveStream>> receive_streams_;
    std::vector<std::shared_ptr<FakeSendStream>> send_streams_;
};

// The listening side; the acceptor the server gets is a handle to it, so the test can
// look at it after the server dropped its handle. Shutting it down closes every session
// it made; a session also closes (code 0) once the server dropped every handle to it.
class FakeEndpoint {
public:
    FakeEndpoint(boost::asio::any_io_executor executor, std::uint16_t port);

    // A browser opens a session; the server answers it with 200.
    std::shared_ptr<FakeSession> connect();
    std::unique_ptr<webtransport::TransportSessionAcceptor> make_acceptor();
    std::optional<CloseRecord> wait_for_shutdown() const;

private:
    class Acceptor;

    boost::asio::any_io_executor executor_;
    std::uint16_t port_;
    BoundedChannel<std::shared_ptr<webtransport::TransportSessionRequest>> requests_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<CloseRecord> shutdown_;
    std::vector<std::weak_ptr<FakeSession>> sessions_;
};

}  // namespace tarnwick::testing
