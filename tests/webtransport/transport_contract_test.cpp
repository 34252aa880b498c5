/*
 * Runs one set of tests over an in-memory transport and over QUIC, so that both are held to the
 * same behaviour. A driver for each transport plays the client: it connects, opens streams, sends
 * and reports what came back. The fixture puts server coroutines on the driver's io thread and,
 * while it waits for their futures, lets the driver move the client along. A session must be open
 * before any stream, since the drivers open streams on the session that connect() made. The tests
 * at the end depend on how QUIC streams close and run on that driver alone.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "crypto/private_key.h"
#include "crypto_test_support.h"
#include "fake_webtransport.h"
#include "quic_test_client.h"
#include "server_thread.h"
#include "certs/rotating_cert_resolver.h"
#include "h3/webtransport_error_code.h"
#include "h3/webtransport_stream_signal.h"
#include "webtransport/quic_session_acceptor.h"
#include "webtransport/webtransport_transport.h"

// The rules of webtransport_transport.h, checked over every transport: the in-memory
// one the server's tests run on, and QUIC. Each comes with a client driver that plays
// the browser from the test thread while the transport runs on an io thread.

namespace tarnwick::webtransport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Shared by the io thread and the client waits. Waits end as soon as their condition holds, so
// only a failing test takes this long.
constexpr std::chrono::milliseconds time_bound = 10s;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// `size` bytes that differ from those of other seeds and repeat only every 251.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    // Seed 1 starts at 31 and seed 2 at 62; with seed 1, byte 220 is 251 % 251 = 0. As 251 divides
    // no power of two, a block lost or swapped at a 1024-byte boundary changes the pattern instead
    // of going unnoticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed * 31u) % 251);
    return bytes;
}

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The condition is tested before the deadline, so even a limit of zero gives it one chance.
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !condition();) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What the client received on a bidirectional stream.
struct ClientReceived {
    Bytes bytes;
    bool fin = false;
};

// The in-memory transport; the client's side is the fake's test API.
class FakeDriver {
public:
    using Stream = std::size_t;

    // The members are built in the order of their declaration: the endpoint needs the thread's
    // executor and the acceptor needs the endpoint. They are destroyed in reverse, so the thread
    // goes last.
    FakeDriver() : endpoint_(thread_.executor(), 0), acceptor_(endpoint_.make_acceptor()) {}

    tarnwick::testing::ServerThread& thread() { return thread_; }
    TransportSessionAcceptor& acceptor() { return *acceptor_; }

    void connect() { session_ = endpoint_.connect(); }

    Stream open_uni() {
        // A unidirectional stream has no direction back from the server, so that half stays null
        // and received() must not be called for it.
        streams_.push_back({session_->open_unidirectional(), nullptr});
        return streams_.size() - 1;
    }
    Stream open_bidi() {
        streams_.push_back(session_->open_bidirectional());
        // The handle is an index. Streams are only added, so earlier handles stay valid when the
        // vector grows.
        return streams_.size() - 1;
    }
    void send(Stream stream, const Bytes& bytes, bool fin) {
        // The end follows the bytes, so an empty send with `fin` set only ends the stream.
        streams_[stream].to_server->push(bytes);
        if (fin) streams_[stream].to_server->finish();
    }
    ClientReceived received(Stream stream) const {
        return {streams_[stream].from_server->written(), streams_[stream].from_server->finished()};
    }
    bool closed_with(std::uint32_t code, std::string_view reason) const {
        return session_->closed() == tarnwick::testing::CloseRecord{code, std::string(reason)};
    }
    // The fake keeps a single close record, so a close by the session itself is checked like any
    // other.
    bool session_closed_with(std::uint32_t code, std::string_view reason) const { return closed_with(code, reason); }

    // Every side of the fake moves on its own: the condition is only polled.
    bool run_until(const std::function<bool()>& condition) { return poll_until(condition, time_bound); }

private:
    tarnwick::testing::ServerThread thread_{time_bound};
    tarnwick::testing::FakeEndpoint endpoint_;
    std::unique_ptr<TransportSessionAcceptor> acceptor_;
    std::shared_ptr<tarnwick::testing::FakeSession> session_;
    std::vector<tarnwick::testing::FakeBidiStream> streams_;
};

// QUIC on loopback; the client is the polling QUIC test client, driven from the test
// thread whenever the test waits.
class QuicDriver {
public:
    using Stream = std::int64_t;

    QuicDriver() {
        auto key = testkeys::ec_key("P-256");
        auto certificates = std::make_shared<RotatingCertResolver>(*crypto::to_pkcs8(key.get()));
        // Failures here are thrown. The destructor does not run for a driver that was never fully
        // built, so it can rely on the acceptor being there.
        if (!certificates->get_current_cert()) throw std::runtime_error("no certificate");
        auto acceptor = quic_endpoint_factory({}, asio::ip::make_address("127.0.0.1"))(thread_.executor(), certificates, 0);
        if (!acceptor) throw std::runtime_error(acceptor.error().to_string());
        acceptor_ = std::move(*acceptor);
        const auto address = acceptor_->local_address();
        // The endpoint was bound to port 0; the port actually chosen is the number after the last
        // colon of its address.
        server_ = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    }
    // Runs before the members are destroyed, while the io thread and the client still exist.
    ~QuicDriver() { acceptor_->shutdown(0, "test over"); }

    tarnwick::testing::ServerThread& thread() { return thread_; }
    TransportSessionAcceptor& acceptor() { return *acceptor_; }

    void connect() {
        client_ = std::make_unique<quictest::WebTransportTestClient>(server_);
        if (!client_->open_session()) throw std::runtime_error("no WebTransport session");
    }

    Stream open_uni() {
        const Stream stream = client_->quic().open_uni();
        // The header names the session the stream belongs to, and has to come before any payload.
        // Sending it at once also makes the stream known to the server, because a QUIC peer learns
        // of a stream only from frames sent on it.
        client_->quic().send(stream, h3::encode_webtransport_uni_header(session_id()));
        return stream;
    }
    Stream open_bidi() {
        const Stream stream = client_->quic().open_bidi();
        client_->quic().send(stream, h3::encode_webtransport_bidi_header(session_id()));
        return stream;
    }
    void send(Stream stream, const Bytes& bytes, bool fin) { client_->quic().send(stream, bytes, fin); }
    ClientReceived received(Stream stream) {
        const auto& received = client_->quic().received(stream);
        return {received.bytes, received.fin};
    }
    // The server stopped the client's sending on it with this WebTransport code.
    bool stream_stopped_with(Stream stream, std::uint32_t code) const {
        // WebTransport codes travel inside a range of HTTP/3 error codes, so the expected code is
        // mapped before it is compared.
        return client_->quic().closed_with(stream, h3::to_http3_error_code(code));
    }
    // The connection's close carries the reason and the HTTP/3 error code of the
    // session's code.
    bool closed_with(std::uint32_t code, std::string_view reason) const {
        // The error is looked at only after the connection has closed; code and reason must both
        // match.
        return client_->connection_closed() && client_->quic().close_error().error_code == h3::to_http3_error_code(code) &&
               client_->quic().close_reason() == reason;
    }
    // A session's own close also sends the close capsule on its CONNECT stream.
    bool session_closed_with(std::uint32_t code, std::string_view reason) const {
        // The connection's close alone is not enough here: the capsule must also have arrived with
        // the unmapped code and the same reason.
        return closed_with(code, reason) && client_->close_capsule() == h3::CloseSession{code, std::string(reason)};
    }

    // Once the connection ended there is nothing left to drive: the condition is polled.
    bool run_until(const std::function<bool()>& condition) {
        const auto start = std::chrono::steady_clock::now();
        // The client is null until connect(), and it may give up early once its connection has
        // ended.
        if (client_ && client_->run_until(condition, time_bound)) return true;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Only the rest of the time is spent polling: if the client stopped after 3 s, 7 s remain.
        // When it used up the whole bound, the clamp to zero still leaves one last check.
        return poll_until(condition, std::max(time_bound - spent, 0ms));
    }

private:
    // Valid only after connect(), which creates the client and its session.
    std::uint64_t session_id() const { return static_cast<std::uint64_t>(client_->session_id()); }

    // Declared first and so destroyed last, after the client and the acceptor that uses its
    // executor.
    tarnwick::testing::ServerThread thread_{time_bound};
    std::unique_ptr<TransportSessionAcceptor> acceptor_;
    asio::ip::udp::endpoint server_;
    std::unique_ptr<quictest::WebTransportTestClient> client_;
};

// Waits for `operation` for a short while, then abandons it as the server's loops
// abandon the waits that lose a race. What it completed with once cancelled; nothing
// when it completed before the wait ended.
template <typename T>
asio::awaitable<std::optional<T>> abandoned(asio::awaitable<T> operation) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 20ms);
    // The operation is entry 0 and the timer entry 1. The first to finish causes the other to be
    // cancelled, and the group waits for both, so the operation has ended before its outcome is
    // read.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto results = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Index 0 in first place means the operation beat the 20 ms timer, so it was never abandoned.
    if (std::get<0>(results)[0] == 0) co_return std::nullopt;
    // The results are the completion order, the operation's exception, its value and then the
    // timer's error. An exception is passed on, as there is no value to return with it.
    if (std::get<1>(results)) std::rethrow_exception(std::get<1>(results));
    co_return std::move(std::get<2>(results));
}

struct ReadResult {
    boost::system::error_code ec;
    Bytes bytes;
};

asio::awaitable<ReadResult> read_some(std::shared_ptr<ReceiveStream> stream, std::size_t size = 64) {
    Bytes buffer(size);
    // as_tuple delivers a failure as a value and not as an exception, so the tests can compare the
    // error and the byte count together.
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    buffer.resize(n);
    co_return ReadResult{ec, std::move(buffer)};
}

// Reads until the stream ends or fails; the bytes, and the error that ended it.
asio::awaitable<ReadResult> read_all(std::shared_ptr<ReceiveStream> stream) {
    ReadResult all;
    Bytes buffer(16 << 10);
    for (;;) {
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Bytes are added before the error is examined, so data that arrives together with the end
        // is not lost.
        all.bytes.insert(all.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        // The loop has no other way out: a normal end comes back as eof in `ec`. With a 16 KiB
        // buffer, 300 KiB takes at least 19 reads that carry data.
        if (ec) {
            all.ec = ec;
            co_return all;
        }
    }
}

// The bytes are taken by value so that they live in the coroutine's frame while the write is
// suspended; a reference could outlive a caller's temporary.
asio::awaitable<Result<void>> write_and_finish(std::shared_ptr<SendStream> stream, Bytes bytes) {
    auto written = co_await stream->write(bytes);
    // After a failed write the stream is not finished, and the caller gets the write's error.
    if (!written) co_return written;
    co_return co_await stream->finish();
}

template <typename Driver>
class TransportContractTest : public ::testing::Test {
protected:
    // Starts `task` on the transport's thread; its result once it completed, the client
    // being driven meanwhile.
    template <typename T>
    std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
        return driver_.thread().spawn(std::move(task));
    }
    template <typename T>
    std::optional<T> wait(std::future<std::optional<T>>& future) {
        // The client must run during the wait, because over QUIC the task may depend on packets
        // that only the client can send or acknowledge.
        driver_.run_until([&] { return future.wait_for(0s) == std::future_status::ready; });
        if (future.wait_for(0s) != std::future_status::ready) return std::nullopt;
        // Taking the result uses up the future, so wait() can give a result only once for each. An
        // exception thrown in the task is rethrown here.
        return future.get();
    }
    template <typename T>
    T complete(asio::awaitable<T> task) {
        auto future = spawn(std::move(task));
        auto result = wait(future);
        // A timeout becomes an exception, while an operation that finished with a failure is
        // returned as its value. Tests that expect a failure therefore cannot pass on a hang.
        if (!result) throw std::runtime_error("operation did not complete");
        return std::move(*result);
    }

    // The client opens a session; the transport hands it over.
    std::shared_ptr<TransportSession> open_session() {
        // connect() returns before anything accepts, so the transport has to hold the request
        // until accept() takes it.
        driver_.connect();
        auto request = complete(driver_.acceptor().accept());
        if (!request) throw std::runtime_error("no session request: " + request.error().to_string());
        auto session = complete((*request)->accept());
        if (!session) throw std::runtime_error("session not accepted: " + session.error().to_string());
        return std::move(*session);
    }

    Driver driver_;
};

using Transports = ::testing::Types<FakeDriver, QuicDriver>;

class TransportNames {
public:
    template <typename T>
    static std::string GetName(int) {
        // Gives the suites readable names in place of the type's number. Every type other than the
        // fake is called Quic, so a third driver needs a case of its own.
        return std::is_same_v<T, FakeDriver> ? "InMemory" : "Quic";
    }
};

TYPED_TEST_SUITE(TransportContractTest, Transports, TransportNames);

TYPED_TEST(TransportContractTest, SessionRequestBecomesTheClientsSessionAndItsCloseReachesTheClient) {
    // Fixture members are reached through this-> because the base class depends on the type
    // parameter.
    auto session = this->open_session();
    auto stream = this->driver_.open_uni();
    this->driver_.send(stream, bytes_of("hello"), true);
    auto accepted = this->complete(session->accept_unidirectional_stream());
    ASSERT_TRUE(accepted) << accepted.error();
    const auto read = this->complete(read_all(*accepted));
    EXPECT_EQ(read.bytes, bytes_of("hello"));

    session->close(1001, "Closed by the test");
    // The first close decides: the client must see 1001 and its text, not the values of this
    // second call.
    session->close(0, "closed twice");
    EXPECT_TRUE(this->driver_.run_until([&] { return this->driver_.session_closed_with(1001, "Closed by the test"); }));
}

TYPED_TEST(TransportContractTest, DroppingTheLastSessionHandleClosesItWithCodeZero) {
    auto session = this->open_session();
    auto copy = session;
    session.reset();
    EXPECT_FALSE(this->driver_.closed_with(0, "")) << "a handle is left";
    // No close() is called; releasing the last handle has to reach the client by itself. The check
    // uses closed_with, which does not require a close capsule.
    copy.reset();
    EXPECT_TRUE(this->driver_.run_until([&] { return this->driver_.closed_with(0, ""); }));
}

TYPED_TEST(TransportContractTest, StreamsAreAcceptedInTheOrderOpenedWithEveryByteAndTheirEnd) {
    auto session = this->open_session();
    // Interleaved kinds; the large one crosses flow-control windows and arrives in pieces.
    const Bytes uni_first = pattern(300 << 10, 1), uni_second = bytes_of("second");
    // The second stream carries nothing but its end, and must still be accepted in its turn.
    const Bytes bidi_first = pattern(1000, 2), bidi_second = {};
    auto u1 = this->driver_.open_uni();
    auto b1 = this->driver_.open_bidi();
    auto u2 = this->driver_.open_uni();
    auto b2 = this->driver_.open_bidi();
    // 307200 bytes go out as three parts of 102400, starting at 0, 102400 and 204800. The size
    // must stay a multiple of the part, or the last end iterator would pass the end of the vector.
    for (std::size_t at = 0; at < uni_first.size(); at += 100 << 10) {
        this->driver_.send(u1, Bytes(uni_first.begin() + static_cast<std::ptrdiff_t>(at),
                                     uni_first.begin() + static_cast<std::ptrdiff_t>(at + (100 << 10))),
                           false);
    }
    // The end is sent by itself after all the data, so the receiver cannot count on it arriving
    // with the last bytes.
    this->driver_.send(u1, {}, true);
    this->driver_.send(b1, bidi_first, true);
    this->driver_.send(u2, uni_second, true);
    this->driver_.send(b2, bidi_second, true);

    // Order is kept within each kind: u1 before u2 here, and b1 before b2 below. Nothing is said
    // about order between the two kinds.
    for (const Bytes* expected : {&uni_first, &uni_second}) {
        auto stream = this->complete(session->accept_unidirectional_stream());
        ASSERT_TRUE(stream) << stream.error();
        const auto read = this->complete(read_all(*stream));
        EXPECT_EQ(read.ec, asio::error::eof);
        EXPECT_EQ(read.bytes, *expected);
        // A further read after the end must report eof again, neither waiting nor returning bytes.
        EXPECT_EQ(this->complete(read_some(*stream)).ec, asio::error::eof) << "the end stays";
    }
    std::vector<BidirectionalStream> bidi;
    for (const Bytes* expected : {&bidi_first, &bidi_second}) {
        auto stream = this->complete(session->accept_bidirectional_stream());
        ASSERT_TRUE(stream) << stream.error();
        const auto read = this->complete(read_all(stream->receive));
        EXPECT_EQ(read.ec, asio::error::eof);
        EXPECT_EQ(read.bytes, *expected);
        // Kept for the replies below: over QUIC, dropping a send half would already end that
        // direction.
        bidi.push_back(std::move(*stream));
    }

    // The other way: what the server writes on a bidirectional stream, then its end.
    const Bytes reply = pattern(200 << 10, 3);
    EXPECT_TRUE(this->complete(write_and_finish(bidi[0].send, reply)));
    EXPECT_TRUE(this->complete(write_and_finish(bidi[1].send, {})));
    // The bytes are compared only after both ends have arrived, since until then the client may
    // hold just part of the reply.
    EXPECT_TRUE(this->driver_.run_until([&] {
        return this->driver_.received(b1).fin && this->driver_.received(b2).fin;
    }));
    EXPECT_EQ(this->driver_.received(b1).bytes, reply);
    EXPECT_TRUE(this->driver_.received(b2).bytes.empty());
}

TYPED_TEST(TransportContractTest, AbandonedAcceptsAndReadsTakeNothing) {
    auto session = this->open_session();
    // A result is present only if the accept was still waiting when the timer fired. What it
    // completed with is not examined.
    EXPECT_TRUE(this->complete(abandoned(session->accept_unidirectional_stream()))) << "nothing to accept yet";
    EXPECT_TRUE(this->complete(abandoned(session->accept_bidirectional_stream())));
    // Opened first but accepted second, and without any payload: opening alone must make it
    // acceptable, and the two kinds must not block each other.
    auto bidi_sent = this->driver_.open_bidi();
    auto uni_sent = this->driver_.open_uni();
    this->driver_.send(uni_sent, bytes_of("uni"), true);
    auto uni = this->complete(session->accept_unidirectional_stream());
    auto bidi = this->complete(session->accept_bidirectional_stream());
    ASSERT_TRUE(uni && bidi) << "the streams opened after abandoned accepts are the next ones accepted";
    EXPECT_EQ(this->complete(read_all(*uni)).bytes, bytes_of("uni"));

    auto cancelled = this->complete(abandoned(read_some(bidi->receive)));
    ASSERT_TRUE(cancelled) << "nothing to read yet";
    // The error must be that of a cancelled wait; an end of stream or a failure would mean that
    // the stream itself had changed.
    EXPECT_EQ(cancelled->ec, asio::error::operation_aborted);
    EXPECT_TRUE(cancelled->bytes.empty());
    // The stream is left open, so the next read has to succeed with data and cannot end in eof.
    this->driver_.send(bidi_sent, bytes_of("hello"), false);
    const auto read = this->complete(read_some(bidi->receive));
    EXPECT_FALSE(read.ec);
    EXPECT_EQ(read.bytes, bytes_of("hello")) << "bytes that came after an abandoned read all reach the next one";
}

TYPED_TEST(TransportContractTest, ClosingTheSessionEndsPendingAndLaterOperations) {
    auto session = this->open_session();
    auto sent = this->driver_.open_bidi();
    this->driver_.send(sent, bytes_of("x"), false);
    auto stream = this->complete(session->accept_bidirectional_stream());
    ASSERT_TRUE(stream) << stream.error();
    // The only byte is taken now, so the read started next has nothing to return and can only be
    // ended by the close.
    ASSERT_EQ(this->complete(read_some(stream->receive)).bytes, bytes_of("x"));

    auto pending_read = this->spawn(read_some(stream->receive));
    auto pending_uni = this->spawn(session->accept_unidirectional_stream());
    auto pending_bidi = this->spawn(session->accept_bidirectional_stream());
    // Three waits are outstanding, one of each kind, and this one call has to end them all.
    session->close(0, "bye");
    const auto read = this->wait(pending_read);
    ASSERT_TRUE(read) << "a pending read completes";
    // Only the presence of an error is required, not a particular one.
    EXPECT_TRUE(read->ec);
    const auto uni = this->wait(pending_uni);
    ASSERT_TRUE(uni) << "a pending accept completes";
    EXPECT_FALSE(*uni);
    const auto bidi = this->wait(pending_bidi);
    ASSERT_TRUE(bidi) << "a pending accept completes";
    EXPECT_FALSE(*bidi);

    // Operations started after the close must fail too, and must do so promptly: one that waited
    // would make complete() throw.
    EXPECT_TRUE(this->complete(read_some(stream->receive)).ec);
    EXPECT_FALSE(this->complete(session->accept_unidirectional_stream()));
    EXPECT_FALSE(this->complete(session->accept_bidirectional_stream()));
    const Bytes late = bytes_of("late");
    EXPECT_FALSE(this->complete(stream->send->write(late)));
    EXPECT_TRUE(this->driver_.run_until([&] { return this->driver_.session_closed_with(0, "bye"); }));
}

TYPED_TEST(TransportContractTest, ShutdownEndsPendingAcceptsAndClosesEverySession) {
    auto session = this->open_session();
    // No second client connects, so only the shutdown can end this accept.
    auto pending = this->spawn(this->driver_.acceptor().accept());
    this->driver_.acceptor().shutdown(0, "Server shutting down");
    const auto accepted = this->wait(pending);
    ASSERT_TRUE(accepted) << "a pending accept completes";
    EXPECT_FALSE(*accepted);
    EXPECT_FALSE(this->complete(this->driver_.acceptor().accept()));
    // The test still holds its session handle, so this close comes from the shutdown and not from
    // a released handle.
    EXPECT_TRUE(this->driver_.run_until([&] { return this->driver_.closed_with(0, "Server shutting down"); }));
}

// Over QUIC the holder of a send half may simply drop it, as a file transfer does once its
// reply is written: the client still sees the end of the stream, so the stream closes and
// the client may open another in its place.
using QuicTransportTest = TransportContractTest<QuicDriver>;

TEST_F(QuicTransportTest, DroppingASendStreamEndsItAfterWhatWasWritten) {
    auto session = this->open_session();
    auto opened = this->driver_.open_bidi();
    this->driver_.send(opened, bytes_of("request"), true);
    auto stream = this->complete(session->accept_bidirectional_stream());
    ASSERT_TRUE(stream) << stream.error();
    const Bytes reply = bytes_of("reply");
    EXPECT_TRUE(this->complete(stream->send->write(reply)));
    // finish() was never called, so the end the client waits for comes from the drop alone. What
    // was written before must arrive ahead of it.
    stream->send.reset();
    EXPECT_TRUE(this->driver_.run_until([&] { return this->driver_.received(opened).fin; }));
    EXPECT_EQ(this->driver_.received(opened).bytes, reply);
}

// Two streams carry the same request and differ only in whether the client ended its direction.
// Dropping the receive half must send a stop to the first and leave the second alone.
TEST_F(QuicTransportTest, DroppingAReceiveHalfStopsAClientThatIsStillSendingAndNoOther) {
    auto session = open_session();
    auto still_sending = driver_.open_bidi();
    driver_.send(still_sending, bytes_of("req"), false);
    auto ended = driver_.open_bidi();
    driver_.send(ended, bytes_of("req"), true);
    std::vector<BidirectionalStream> accepted;
    for (int i = 0; i < 2; ++i) {
        auto stream = complete(session->accept_bidirectional_stream());
        ASSERT_TRUE(stream) << stream.error();
        // The read is limited to 3 bytes, exactly the request, so the server has not read the
        // second stream's end when it drops that half.
        EXPECT_EQ(complete(read_some(stream->receive, 3)).bytes, bytes_of("req"));
        // Streams arrive in the order opened, so index 0 is the client still sending and index 1
        // the one that ended.
        accepted.push_back(std::move(*stream));
    }
    for (auto& stream : accepted) stream.receive.reset();
    // The second stream's reply must still get through after its receive half is gone.
    ASSERT_TRUE(complete(write_and_finish(accepted[1].send, bytes_of("reply"))));
    // The client's stream closes, and says with what, once our direction has ended too.
    accepted[0].send.reset();

    EXPECT_TRUE(driver_.run_until([&] { return driver_.stream_stopped_with(still_sending, 0); }));
    EXPECT_TRUE(driver_.run_until([&] { return driver_.received(ended).fin; }));
    EXPECT_EQ(driver_.received(ended).bytes, bytes_of("reply"));
    // Checked after the reply's end has arrived, because the client's stream reports how it closed
    // only once both directions are over.
    EXPECT_FALSE(driver_.stream_stopped_with(ended, 0)) << "a client that had ended its direction was stopped";
}

}  // namespace
}  // namespace tarnwick::webtransport
