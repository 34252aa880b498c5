/*
 * Plays a browser against a QUIC acceptor on loopback, to check that a cancelled accept or read
 * consumes nothing. The fixture makes a certificate, lets the system choose a port and hands that
 * address to the client. The transport runs on an io thread, and the test thread has to keep
 * driving the client while a coroutine is outstanding, which is what complete() does. The test
 * follows one session from request to close, putting an abandoned wait before each real one.
 */
#include "webtransport/quic_session_acceptor.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "crypto/private_key.h"
#include "crypto_test_support.h"
#include "quic_test_client.h"
#include "server_thread.h"
#include "certs/rotating_cert_resolver.h"

// The transport's promise that the server's session loop builds on, over real QUIC: a
// wait that loses a race and is abandoned takes nothing, so the next accept gets the
// stream and the next read gets every byte.

namespace tarnwick::webtransport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quictest::WebTransportTestClient;

// True when `operation` was still waiting after a short while and was cancelled.
template <typename T>
asio::awaitable<bool> abandoned(asio::awaitable<T> operation) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 20ms);
    // The operation has index 0 and the timer index 1. When the first of them finishes,
    // wait_for_one cancels the other, and the group completes only after both have ended, so no
    // part of the operation is still running when this returns.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto results = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The first entry of the completion order is the index of whichever finished first. An
    // operation done after 5 ms gives 0 and so false; one still waiting at 20 ms gives 1.
    co_return std::get<0>(results)[0] == 1;
}

asio::awaitable<std::pair<boost::system::error_code, std::string>> read_some(std::shared_ptr<ReceiveStream> stream) {
    std::string buffer(64, '\0');
    auto [ec, size] = co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Cut to what arrived: five bytes leave "hello" and not 64 characters padded with zeros.
    buffer.resize(size);
    co_return std::pair{ec, buffer};
}

class QuicSessionAcceptorTest : public ::testing::Test {
protected:
    QuicSessionAcceptorTest() {
        auto key = testkeys::ec_key("P-256");
        auto certificates = std::make_shared<RotatingCertResolver>(*crypto::to_pkcs8(key.get()));
        // The resolver has nothing to present until a certificate is asked for, so one is made
        // before any handshake.
        EXPECT_TRUE(certificates->get_current_cert());
        auto acceptor =
            quic_endpoint_factory({}, asio::ip::make_address("127.0.0.1"))(thread_.executor(), certificates, 0);
        EXPECT_TRUE(acceptor) << acceptor.error();
        acceptor_ = std::move(*acceptor);
        const auto address = acceptor_->local_address();
        server_ = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    }

    ~QuicSessionAcceptorTest() override { acceptor_->shutdown(0, "test over"); }

    // Starts `task` on the io thread; the client is driven until it completes.
    template <typename T>
    std::optional<T> complete(WebTransportTestClient& client, asio::awaitable<T> task) {
        auto future = thread_.spawn(std::move(task));
        // The future is polled with a zero wait because blocking on it would stop the client,
        // whose packets the task may be waiting for.
        client.run_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s);
        if (future.wait_for(0s) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    // Declared first so that it is destroyed last: the acceptor was given this thread's executor.
    tarnwick::testing::ServerThread thread_{10s};
    std::unique_ptr<SessionAcceptor> acceptor_;
    asio::ip::udp::endpoint server_;
};

TEST_F(QuicSessionAcceptorTest, AbandonedAcceptsAndReadsTakeNothing) {
    WebTransportTestClient client(server_);
    ASSERT_TRUE(client.open_session());
    auto request = complete(client, acceptor_->accept());
    ASSERT_TRUE(request && *request);
    auto session = complete(client, (**request)->accept());
    ASSERT_TRUE(session && *session);
    auto& live = **session;

    // An empty optional also differs from true, so a timeout fails here just as an early
    // completion does.
    EXPECT_EQ(complete(client, abandoned(live->accept_bidirectional_stream())), true);
    client.open_control();
    auto stream = complete(client, live->accept_bidirectional_stream());
    ASSERT_TRUE(stream && *stream) << "the stream opened after an abandoned accept is the next one accepted";

    auto receive = (*stream)->receive;
    EXPECT_EQ(complete(client, abandoned(read_some(receive))), true);
    client.send_raw({'h', 'e', 'l', 'l', 'o'});
    auto read = complete(client, read_some(receive));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->first);
    EXPECT_EQ(read->second, "hello") << "bytes that came after an abandoned read all reach the next one";

    // Closing the session ends the waits on it.
    auto pending = thread_.spawn(read_some(receive));
    // The read was only posted to the io thread and may not have begun yet; either way it must
    // complete with an error.
    live->close(0, "bye");
    ASSERT_TRUE(client.run_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_TRUE(pending.get()->first);
}

}  // namespace
}  // namespace tarnwick::webtransport
