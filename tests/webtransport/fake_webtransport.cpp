/*
 * Plays a WebTransport endpoint in memory, so that a test can act as the client while server code
 * runs against the transport interfaces. connect() queues a request and returns the session at
 * once; the server reaches the same session through the acceptor and the request, then takes
 * streams from the session's queues. Receive streams carry chunks to the server, and send streams
 * collect what it writes. A mutex in each object guards state that both sides touch, and a
 * shutdown passes from the endpoint to its sessions and on to their streams.
 */
#include "fake_webtransport.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/frame.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnwick::testing {
namespace asio = boost::asio;
namespace wt = webtransport;

FakeReceiveStream::FakeReceiveStream(asio::any_io_executor executor)
    : executor_(executor), chunks_(executor, decltype(chunks_)::unbounded) {}

// Pushes after a break or STOP_SENDING are dropped.
void FakeReceiveStream::push(std::vector<std::uint8_t> bytes) {
    // An empty chunk is the end-of-stream mark in this queue, so an empty push must not get in or
    // the reader would see an early end.
    if (bytes.empty()) return;
    chunks_.try_send(bytes);
}

// The mark queues behind the bytes pushed before it, so the reader gets all of them before eof.
void FakeReceiveStream::finish() {
    std::vector<std::uint8_t> fin;
    chunks_.try_send(fin);
}

void FakeReceiveStream::break_stream() {
    {
        std::lock_guard lock(mutex_);
        // Set before the queue is closed: a reader woken by the closing, or one that still
        // receives a queued chunk, then finds the flag and reports a reset.
        broken_ = true;
    }
    chunks_.close();
}

std::optional<std::uint32_t> FakeReceiveStream::stop_sending_code() const {
    std::lock_guard lock(mutex_);
    return stop_sending_code_;
}

// The reading side's way to break the stream. It differs from break_stream only in keeping the
// code, which the test reads through stop_sending_code().
void FakeReceiveStream::stop_sending(std::uint32_t code) {
    {
        std::lock_guard lock(mutex_);
        stop_sending_code_ = code;
        broken_ = true;
    }
    chunks_.close();
}

void FakeReceiveStream::start_read_some(asio::mutable_buffer buffer, ReadHandler handler) {
    // The read runs as a coroutine bound to the caller's cancellation slot, so that an
    // abandoned read cancels the queue's receive and takes no chunk.
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(executor_, read_some(buffer),
                   asio::bind_cancellation_slot(
                       slot, [executor = executor_, handler = std::move(handler)](
                                 std::exception_ptr fault, std::pair<boost::system::error_code, std::size_t> result) mutable {
                           // An exception from the coroutine becomes an aborted read, so the
                           // handler is called with an error and no bytes.
                           if (fault) result = {asio::error::operation_aborted, 0};
                           // The one io thread of the tests is every handler's executor.
                           asio::post(executor, [handler = std::move(handler), result]() mutable {
                               std::move(handler)(result.first, result.second);
                           });
                       }));
}

// Serves one read from the current chunk and waits for a new one only when that is used up. A
// chunk of 10 bytes read into a buffer of 4 gives 4, 4 and 2 bytes, and the fourth read waits. The
// position and the rest of the chunk are kept without a lock, so reads must not overlap.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> FakeReceiveStream::read_some(
    asio::mutable_buffer buffer) {
    if (partial_used_ == partial_.size() && !finished_) {
        auto [ec, chunk] = co_await chunks_.async_receive(asio::as_tuple(asio::use_awaitable));
        // Cancelled while waiting: no chunk was taken, so a later read continues where this one
        // would have.
        if (ec) co_return std::pair{boost::system::error_code(asio::error::operation_aborted), std::size_t{0}};
        bool broken = false;
        {
            std::lock_guard lock(mutex_);
            broken = broken_;
        }
        // A closed queue gives no chunk. Checked together with the flag, this drops chunks queued
        // before the break, while the rest of a chunk already begun is still delivered.
        if (!chunk || broken) {
            co_return std::pair{boost::system::error_code(asio::error::connection_reset), std::size_t{0}};
        }
        if (chunk->empty()) {
            // From here on reads skip the queue and fall through to eof, each time they are
            // called.
            finished_ = true;
        } else {
            partial_ = std::move(*chunk);
            partial_used_ = 0;
        }
    }
    // True only after the end mark, since a chunk just taken has at least one byte.
    if (partial_used_ == partial_.size()) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
    const std::size_t n = std::min(buffer.size(), partial_.size() - partial_used_);
    std::memcpy(buffer.data(), partial_.data() + partial_used_, n);
    partial_used_ += n;
    co_return std::pair{boost::system::error_code(), n};
}

FakeSendStream::FakeSendStream(asio::any_io_executor executor) : released_(executor) {}

// While stalled, a write is held until release, break or cancellation. After waking it still
// passes the broken check: release lets the bytes through, a break makes the same write fail.
asio::awaitable<Result<void>> FakeSendStream::write(std::span<const std::uint8_t> bytes) {
    if (stalled_) {
        {
            std::lock_guard lock(mutex_);
            // Announced before the wait begins, so a test in wait_for_held_write() can go on while
            // the write hangs.
            holding_ = true;
        }
        changed_.notify_all();
        auto [ec] = co_await released_.async_wait(asio::as_tuple(asio::use_awaitable));
        // Cancelled, as a transport's write is: nothing was written.
        if (ec) co_return fail("write cancelled");
    }
    {
        std::lock_guard lock(mutex_);
        if (broken_) co_return fail("stream broken");
        written_.insert(written_.end(), bytes.begin(), bytes.end());
    }
    changed_.notify_all();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> FakeSendStream::finish() {
    {
        std::lock_guard lock(mutex_);
        if (broken_) co_return fail("stream broken");
        finished_ = true;
    }
    changed_.notify_all();
    co_return Result<void>{};
}

// The code is stored before the break, so a test that sees the server's write fail can already
// read it.
void FakeSendStream::reset(std::uint32_t code) {
    {
        std::lock_guard lock(mutex_);
        reset_code_ = code;
    }
    break_stream();
}

void FakeSendStream::release() {
    // Cleared before the held write is woken, so that writes after it no longer stop at the
    // signal.
    stalled_ = false;
    released_.request_stop();
}

void FakeSendStream::break_stream() {
    {
        std::lock_guard lock(mutex_);
        broken_ = true;
    }
    released_.request_stop();
}

// False means the time bound passed without a held write.
bool FakeSendStream::wait_for_held_write() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, time_bound, [&] { return holding_; });
}

// Splits the written bytes into frames, each a 4-byte length followed by that many bytes, and
// returns the bodies without the lengths. The caller must hold the mutex. With 11 bytes written
// and lengths 2 and 5, the first frame ends at 6; the second has 1 of its 5 bytes, so one frame is
// returned.
std::vector<std::vector<std::uint8_t>> FakeSendStream::frames_locked() const {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t at = 0;
    while (written_.size() - at >= 4) {
        const std::uint32_t length = read_length_le(std::span<const std::uint8_t, 4>(written_.data() + at, 4));
        // An incomplete frame is left out and appears in a later call once the rest is written.
        if (written_.size() - at - 4 < length) break;
        out.emplace_back(written_.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         written_.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return out;
}

// Returns what is there when the time runs out, so the result may hold fewer frames than asked
// for, or more if they came together. Callers have to check the size.
std::vector<std::vector<std::uint8_t>> FakeSendStream::wait_for_frames(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, time_bound, [&] { return frames_locked().size() >= count; });
    return frames_locked();
}

std::vector<std::vector<std::uint8_t>> FakeSendStream::frames() const {
    std::lock_guard lock(mutex_);
    return frames_locked();
}

std::vector<std::uint8_t> FakeSendStream::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

bool FakeSendStream::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::optional<std::uint32_t> FakeSendStream::reset_code() const {
    std::lock_guard lock(mutex_);
    return reset_code_;
}

FakeSession::FakeSession(asio::any_io_executor executor)
    : executor_(executor), unidirectional_(executor, decltype(unidirectional_)::unbounded),
      bidirectional_(executor, decltype(bidirectional_)::unbounded) {}

std::shared_ptr<FakeReceiveStream> FakeSession::open_unidirectional() {
    auto stream = std::make_shared<FakeReceiveStream>(executor_);
    {
        // Recorded before it is queued, so that a close can break the stream even if the server
        // never accepts it.
        std::lock_guard lock(mutex_);
        receive_streams_.push_back(stream);
    }
    // The queue holds the interface type, while the caller keeps the fake with its push and finish
    // controls. Both share one stream.
    std::shared_ptr<wt::ReceiveStream> handed = stream;
    unidirectional_.try_send(handed);
    return stream;
}

FakeBidiStream FakeSession::open_bidirectional() {
    // The two halves are named from the client's view: the test pushes into to_server and reads
    // what the server wrote from from_server.
    FakeBidiStream stream{std::make_shared<FakeReceiveStream>(executor_), std::make_shared<FakeSendStream>(executor_)};
    {
        std::lock_guard lock(mutex_);
        receive_streams_.push_back(stream.to_server);
        send_streams_.push_back(stream.from_server);
    }
    wt::BidirectionalStream handed{stream.to_server, stream.from_server};
    bidirectional_.try_send(handed);
    return stream;
}

asio::awaitable<Result<std::shared_ptr<wt::ReceiveStream>>> FakeSession::accept_unidirectional_stream() {
    auto [ec, stream] = co_await unidirectional_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("cancelled");
    // A closed session keeps no stream the server had not accepted yet.
    if (!stream || closed()) co_return fail("session closed");
    co_return std::move(*stream);
}

asio::awaitable<Result<wt::BidirectionalStream>> FakeSession::accept_bidirectional_stream() {
    auto [ec, stream] = co_await bidirectional_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("cancelled");
    // Checking closed() as well as the empty result refuses a stream that was still queued when
    // the session closed.
    if (!stream || closed()) co_return fail("session closed");
    co_return std::move(*stream);
}

void FakeSession::close(std::uint32_t code, std::string_view reason) {
    std::vector<std::shared_ptr<FakeReceiveStream>> receive;
    std::vector<std::shared_ptr<FakeSendStream>> send;
    {
        std::lock_guard lock(mutex_);
        // The first close decides the record. The later close with code 0, when the server drops
        // its last handle, leaves an earlier code and reason in place.
        if (!close_) close_ = CloseRecord{code, std::string(reason)};
        // Copied so that the streams are broken after the lock is released; each takes its own
        // lock and wakes waiters.
        receive = receive_streams_;
        send = send_streams_;
    }
    changed_.notify_all();
    unidirectional_.close();
    bidirectional_.close();
    for (auto& stream : receive) stream->break_stream();
    for (auto& stream : send) stream->break_stream();
}

std::optional<CloseRecord> FakeSession::wait_for_close() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, time_bound, [&] { return close_.has_value(); });
    return close_;
}

std::optional<CloseRecord> FakeSession::closed() const {
    std::lock_guard lock(mutex_);
    return close_;
}

namespace {

class FakeRequest final : public wt::TransportSessionRequest {
public:
    explicit FakeRequest(std::shared_ptr<FakeSession> session) : session_(std::move(session)) {}
    // The handles handed out share one owner whose end closes the session with code 0,
    // as a transport's session closes once its last handle is dropped.
    asio::awaitable<Result<std::shared_ptr<wt::TransportSession>>> accept() override {
        // The deleter frees nothing. It holds a shared pointer to the session, so the object
        // outlives the server's handles for as long as this owner exists, and a test can still
        // read the close record through its own pointer.
        auto close_on_release = [session = session_](wt::TransportSession*) { session->close(0, ""); };
        co_return std::shared_ptr<wt::TransportSession>(session_.get(), close_on_release);
    }

private:
    std::shared_ptr<FakeSession> session_;
};

}  // namespace

// Works on the endpoint's queue and state through a reference, so the endpoint must outlive the
// acceptors it makes.
class FakeEndpoint::Acceptor final : public wt::TransportSessionAcceptor {
public:
    explicit Acceptor(FakeEndpoint& endpoint) : endpoint_(endpoint) {}

    std::string local_address() const override { return "0.0.0.0:" + std::to_string(endpoint_.port_); }

    asio::awaitable<Result<std::shared_ptr<wt::TransportSessionRequest>>> accept() override {
        auto [ec, request] = co_await endpoint_.requests_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail("cancelled");
        bool shut_down = false;
        {
            // The lock is held only for this read and not across the wait above, since shutdown()
            // needs the same mutex.
            std::lock_guard lock(endpoint_.mutex_);
            shut_down = endpoint_.shutdown_.has_value();
        }
        // A shut-down endpoint keeps no request that was not accepted yet.
        if (!request || shut_down) co_return fail("endpoint shut down");
        co_return std::move(*request);
    }

    void shutdown(std::uint32_t code, std::string_view reason) override {
        std::vector<std::weak_ptr<FakeSession>> sessions;
        {
            std::lock_guard lock(endpoint_.mutex_);
            // Recorded before the queue is closed, so an accept woken by the closing already finds
            // the shutdown.
            endpoint_.shutdown_ = CloseRecord{code, std::string(reason)};
            // Swapping empties the endpoint's list, so a repeated shutdown does not close these
            // sessions again. They are then closed without the endpoint's lock held.
            sessions.swap(endpoint_.sessions_);
        }
        endpoint_.changed_.notify_all();
        endpoint_.requests_.close();
        for (auto& session : sessions) {
            // The endpoint keeps only weak pointers; a session that nobody holds any more has
            // nothing left to close.
            if (auto live = session.lock()) live->close(code, reason);
        }
    }

private:
    FakeEndpoint& endpoint_;
};

FakeEndpoint::FakeEndpoint(asio::any_io_executor executor, std::uint16_t port)
    : executor_(executor), port_(port), requests_(executor, decltype(requests_)::unbounded) {}

// Returns before the server has accepted, so the test can open streams at once; they wait in the
// session's queues.
std::shared_ptr<FakeSession> FakeEndpoint::connect() {
    auto session = std::make_shared<FakeSession>(executor_);
    {
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
    }
    std::shared_ptr<wt::TransportSessionRequest> request = std::make_shared<FakeRequest>(session);
    requests_.try_send(request);
    return session;
}

std::unique_ptr<wt::TransportSessionAcceptor> FakeEndpoint::make_acceptor() {
    return std::make_unique<Acceptor>(*this);
}

// Empty when the time bound passes without a shutdown, so a hanging server makes the test fail and
// not block.
std::optional<CloseRecord> FakeEndpoint::wait_for_shutdown() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, time_bound, [&] { return shutdown_.has_value(); });
    return shutdown_;
}

}  // namespace tarnwick::testing
