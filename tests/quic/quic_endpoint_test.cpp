#include "quic/quic_endpoint.h"

#include "socket_poll.h"

#include <atomic>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "endpoint_fixture.h"
#include "quic_test_client.h"

namespace tarnwick::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

using webtransport::quictest::Bytes;
using webtransport::quictest::TestClient;
using webtransport::quictest::run_all_until;

// A layer above QUIC that keeps what arrives, consumes it at once and hands the
// connection to the test.
struct RecordingVisitor final : ConnectionVisitor {
    struct Stream {
        Bytes bytes;
        bool fin = false;
        bool reset = false;
    };
    struct Record {
        std::mutex mutex;
        std::shared_ptr<Connection> connection;
        bool handshake_completed = false;
        bool closed = false;
        std::map<std::int64_t, Stream> streams;

        template <typename F>
        auto with(F f) {
            std::lock_guard lock(mutex);
            return f(*this);
        }
    };

    RecordingVisitor(std::shared_ptr<Connection> connection, std::shared_ptr<Record> record)
        : connection(std::move(connection)), record(std::move(record)) {}

    void on_handshake_completed() override {
        record->with([&](Record& r) {
            r.handshake_completed = true;
            r.connection = connection;
        });
    }
    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) override {
        record->with([&](Record& r) {
            auto& stream = r.streams[stream_id];
            stream.bytes.insert(stream.bytes.end(), data.begin(), data.end());
            stream.fin = stream.fin || fin;
        });
        connection->give_back_credit(stream_id, data.size());
    }
    void on_stream_reset(std::int64_t stream_id) override {
        record->with([&](Record& r) { r.streams[stream_id].reset = true; });
    }
    void on_stream_closed(std::int64_t) override {}
    void on_send_progress() override {}
    void on_packet_read() override {}
    void on_packet_answered() override {}
    void on_closed() override {
        record->with([&](Record& r) { r.closed = true; });
    }

    const std::shared_ptr<Connection> connection;
    const std::shared_ptr<Record> record;
};

class QuicEndpointTest : public EndpointFixture {
protected:
    std::shared_ptr<QuicEndpoint> start(QuicEndpoint::Options options = {}) {
        return EndpointFixture::start(
            [record = record_](const std::shared_ptr<Connection>& connection) {
                return std::make_shared<RecordingVisitor>(connection, record);
            },
            options);
    }

    // Runs `action` on the connection whose handshake completed last, on the endpoint's
    // strand, and waits until it ran.
    void with_last_connection(const std::function<void(Connection&)>& action) {
        std::shared_ptr<Connection> connection;
        ASSERT_TRUE(eventually([&] {
            connection = record_->with([](RecordingVisitor::Record& r) { return r.connection; });
            return connection != nullptr;
        }));
        std::promise<void> done;
        asio::post(endpoint_->strand(), [&] {
            action(*connection);
            done.set_value();
        });
        done.get_future().wait();
    }

    std::shared_ptr<RecordingVisitor::Record> record_ = std::make_shared<RecordingVisitor::Record>();
};

TEST_F(QuicEndpointTest, CompletesAHandshakeWithTheCurrentCertificateAndAlpnH3) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    EXPECT_EQ(client.negotiated_alpn(), "h3");
    EXPECT_EQ(client.server_certificate(), certificate_->chain_der.front());
    EXPECT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 1; }));
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

TEST_F(QuicEndpointTest, RefusesClientsThatDoNotOfferH3) {
    auto endpoint = start();
    // "h2" only, and no ALPN at all: both end in CRYPTO_ERROR carrying the TLS alert
    // no_application_protocol (120).
    for (const char* alpn : {"h2", ""}) {
        SCOPED_TRACE(alpn);
        TestClient client(endpoint->local_endpoint(), alpn);
        ASSERT_EQ(client.run(5s), TestClient::Outcome::closed);
        EXPECT_EQ(client.close_error().error_code, 0x100u + 120u);
    }
    EXPECT_EQ(endpoint->handshakes_completed(), 0u);
}

TEST_F(QuicEndpointTest, KeepsConnectionsApart) {
    auto endpoint = start();
    TestClient first(endpoint->local_endpoint(), "h3");
    TestClient second(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(first.run(5s), TestClient::Outcome::handshake_completed);
    ASSERT_EQ(second.run(5s), TestClient::Outcome::handshake_completed);
    EXPECT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 2; }));
    EXPECT_EQ(endpoint->connection_count(), 2u);
}

TEST_F(QuicEndpointTest, DropsAConnectionThatFallsSilent) {
    QuicEndpoint::Options options;
    options.idle_timeout = 300ms;
    auto endpoint = start(options);
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    ASSERT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 1; }));
    EXPECT_TRUE(eventually([&] { return endpoint->connection_count() == 0; }));
}

TEST_F(QuicEndpointTest, ShutdownClosesConnectionsWithTheApplicationCode) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    ASSERT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 1; }));
    endpoint->shutdown(0x1234, "going away");
    ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
    auto error = client.close_error();
    EXPECT_EQ(error.type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
    EXPECT_EQ(error.error_code, 0x1234u);
    EXPECT_TRUE(eventually([&] { return endpoint->connection_count() == 0; }));
}

TEST_F(QuicEndpointTest, RefusesInitialsBeyondTheConnectionLimit) {
    QuicEndpoint::Options options;
    options.max_connections = 1;
    auto endpoint = start(options);
    TestClient first(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(first.run(5s), TestClient::Outcome::handshake_completed);
    TestClient second(endpoint->local_endpoint(), "h3");
    EXPECT_EQ(second.run(500ms), TestClient::Outcome::timed_out);
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

TEST_F(QuicEndpointTest, CarriesStreamsBothWaysThroughTheConnectionInterface) {
    auto endpoint = start();
    auto record = record_;
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto bidi = client.open_bidi();
    client.send(bidi, Bytes{'p', 'i', 'n', 'g'}, true);
    auto uni = client.open_uni();
    client.send(uni, Bytes{'x'});
    ASSERT_TRUE(client.run_until([&] {
        return record->with([&](RecordingVisitor::Record& r) { return r.streams[bidi].fin && r.streams.contains(uni); });
    }));
    auto connection = record->with([](RecordingVisitor::Record& r) { return r.connection; });
    ASSERT_TRUE(connection);
    asio::post(endpoint->strand(), [connection, bidi] {
        connection->write(bidi, Bytes{'p', 'o', 'n', 'g'}, true);
        connection->flush();
    });
    ASSERT_TRUE(client.run_until([&] { return client.received(bidi).fin; }));
    EXPECT_EQ(client.received(bidi).bytes, (Bytes{'p', 'o', 'n', 'g'}));

    client.reset(uni, 9);
    ASSERT_TRUE(client.run_until(
        [&] { return record->with([&](RecordingVisitor::Record& r) { return r.streams[uni].reset; }); }));
    asio::post(endpoint->strand(), [connection] { connection->close(0x77, "done"); });
    ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
    EXPECT_EQ(client.close_error().error_code, 0x77u);
    EXPECT_EQ(client.close_reason(), "done");
    EXPECT_TRUE(eventually([&] { return record->with([](RecordingVisitor::Record& r) { return r.closed; }); }));
}

// Raw packets as a probe sends them: a long header naming `dcid` (no source ID), or a
// short one, padded to `size` bytes.
Bytes long_header(std::uint32_t version, const Bytes& dcid, std::size_t size) {
    Bytes datagram{0xc0, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                   static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
                   static_cast<std::uint8_t>(dcid.size())};
    datagram.insert(datagram.end(), dcid.begin(), dcid.end());
    datagram.push_back(0);
    datagram.resize(std::max(size, datagram.size()), 0x11);
    return datagram;
}

Bytes short_header(const Bytes& dcid, std::size_t size) {
    Bytes datagram{0x40};
    datagram.insert(datagram.end(), dcid.begin(), dcid.end());
    datagram.resize(std::max(size, datagram.size()), 0x22);
    return datagram;
}

std::size_t total_size(const std::vector<Bytes>& datagrams) {
    std::size_t total = 0;
    for (const auto& datagram : datagrams) total += datagram.size();
    return total;
}

// While the server's connection is closing, a peer goes on sending from the
// connection's path and a forger from another address. The close is repeated after the
// 1st, 2nd, 4th ... packet from the path only, and, on a path the handshake did not
// validate (an ALPN the server refuses at the first Initial), within three times what
// arrived: not for one small packet.
TEST_F(QuicEndpointTest, RepeatsItsCloseOnlyOnThePathSparinglyAndWithinThreeTimesUnvalidated) {
    constexpr std::size_t probes = 64;
    auto endpoint = start();
    for (const bool validated : {true, false}) {
        SCOPED_TRACE(validated ? "validated" : "unvalidated");
        TestClient::Options options;
        options.alpn = validated ? "h3" : "h2";
        // Makes the server's closing period last seconds rather than milliseconds.
        options.max_ack_delay = 1000ms;
        TestClient client(endpoint->local_endpoint(), options);
        if (validated) {
            ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
            with_last_connection([](Connection& connection) { connection.close(0x77, "done"); });
        }
        ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
        ASSERT_EQ(endpoint->connection_count(), 1u);

        TestClient forger(endpoint->local_endpoint(), TestClient::Options{.local_address = "127.0.0.2"});
        // The least that names the connection: 19 bytes, where the close takes 68.
        const Bytes probe = short_header(client.server_connection_id(), 0);
        // What the server sent before its close, still on the way, is not an answer.
        client.receive_datagrams(200ms);
        client.send_datagram(probe);
        forger.send_datagram(probe);
        // Long enough for a loaded machine, well inside the closing period. Packets the
        // client sent before it saw the close count too, so the first probe is not always
        // one that is answered; on an unvalidated path it never is, being too small.
        auto answers = client.receive_datagrams(1000ms);
        EXPECT_LE(answers.size(), validated ? 1u : 0u);
        for (std::size_t i = 1; i < probes; ++i) {
            client.send_datagram(probe);
            forger.send_datagram(probe);
        }
        const auto later = client.receive_datagrams(300ms);
        answers.insert(answers.end(), later.begin(), later.end());
        const auto forged = forger.receive_datagrams(300ms);
        EXPECT_TRUE(forged.empty());
        EXPECT_GE(answers.size(), 1u);
        EXPECT_LE(answers.size(), 7u);
        EXPECT_LE(total_size(answers), 3 * probes * probe.size());
        EXPECT_EQ(endpoint->connection_count(), 1u) << "the closing period ended before the probes were counted";
        ASSERT_TRUE(eventually([&] { return endpoint->connection_count() == 0; }, 10s));
    }
}

// Packets for no connection of the server, each kind sent many times over from one
// address: a stateless reset answers a short header that could have been one of ours
// (a byte shorter, carrying the token the connection was given), Version Negotiation a
// first flight of another version; each within the shared budget.
TEST_F(QuicEndpointTest, AnswersStatelessOnlyWhereDueAndWithinItsBudget) {
    constexpr std::size_t sent = 100;
    QuicEndpoint::Options options;
    options.stateless_reply_burst = 4;
    options.stateless_replies_per_second = 20;
    auto endpoint = start(options);
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    with_last_connection([](Connection& connection) { connection.close(0, ""); });
    ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
    ASSERT_TRUE(eventually([&] { return endpoint->connection_count() == 0; }));
    const Bytes gone = client.server_connection_id();
    const auto token = client.stateless_reset_token();
    ASSERT_TRUE(token);
    const Bytes unknown(8, 0x5c);

    enum class Reply { none, reset, version_negotiation };
    struct Case {
        const char* name;
        Bytes datagram;
        Reply reply;
    };
    const Case cases[] = {
        {"short header of a connection gone", short_header(gone, 50), Reply::reset},
        {"too short to be one of ours", short_header(gone, 38), Reply::none},
        {"padded Initial of another version", long_header(0x1a2a3a4a, unknown, 1200), Reply::version_negotiation},
        {"unpadded packet of another version", long_header(0x1a2a3a4a, unknown, 1199), Reply::none},
        {"Version Negotiation", long_header(0, unknown, 1200), Reply::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bucket is full again after a burst's worth of refill; whatever the server
        // sent before is left behind.
        std::this_thread::sleep_for(300ms);
        client.receive_datagrams(0ms);
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < sent; ++i) client.send_datagram(c.datagram);
        const auto replies = client.receive_datagrams(200ms);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
        if (c.reply == Reply::none) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        EXPECT_GE(replies.size(), 1u);
        EXPECT_LE(replies.size(), static_cast<std::size_t>(4 + 20 * elapsed.count()) + 1);
        for (const auto& reply : replies) {
            ASSERT_LT(reply.size(), c.datagram.size());
            if (c.reply == Reply::reset) {
                EXPECT_EQ(reply.size(), c.datagram.size() - 1);
                EXPECT_EQ(reply[0] & 0xc0, 0x40);
                EXPECT_EQ(Bytes(reply.end() - 16, reply.end()), *token);
            } else {
                EXPECT_EQ(reply[0] & 0x80, 0x80);
                EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 5), (Bytes{0, 0, 0, 0}));
                // Back to us: our source ID (none) as destination, our destination as source.
                EXPECT_EQ(reply[5], 0);
                EXPECT_EQ(Bytes(reply.begin() + 7, reply.begin() + 15), unknown);
                EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), (Bytes{0, 0, 0, 1}));
            }
        }
    }
}

// Strangers get two places per address and three in all; the other places are kept for
// authenticated connections, and a connection that is authenticated gives its
// stranger's place back. With every place taken, a new address takes the oldest place
// of the address that holds most, unless every address holds just one.
TEST_F(QuicEndpointTest, StrangersHaveBudgetsPerAddressAndInAllThatAuthenticatedConnectionsLeave) {
    QuicEndpoint::Options options;
    options.max_strangers = 3;
    options.max_strangers_per_address = 2;
    auto endpoint = start(options);
    std::vector<std::unique_ptr<TestClient>> clients;
    auto connects = [&](const char* address) {
        clients.push_back(std::make_unique<TestClient>(endpoint->local_endpoint(),
                                                       TestClient::Options{.local_address = address}));
        return clients.back()->run(clients.size() == 1 ? 5s : 500ms) == TestClient::Outcome::handshake_completed;
    };
    EXPECT_TRUE(connects("127.0.0.1"));
    EXPECT_TRUE(connects("127.0.0.1"));
    EXPECT_FALSE(connects("127.0.0.1")) << "a third from one address";
    ASSERT_TRUE(connects("127.0.0.2"));
    EXPECT_TRUE(connects("127.0.0.3")) << "a new address in the place of 127.0.0.1's oldest";
    ASSERT_TRUE(run_all_until({clients[0].get()}, [&] { return clients[0]->closed(); }, 5s))
        << "the oldest stranger of the busiest address was not closed";
    EXPECT_EQ(clients[0]->close_error().error_code, NGTCP2_CONNECTION_REFUSED);
    EXPECT_FALSE(connects("127.0.0.4")) << "a fourth stranger while every address holds one place";

    ASSERT_TRUE(eventually([&] { return endpoint->handshakes_completed() == 4; }));
    with_last_connection([](Connection& connection) { connection.mark_authenticated(); });
    EXPECT_TRUE(connects("127.0.0.4")) << "in the place given back";
    EXPECT_FALSE(connects("127.0.0.5")) << "a fourth stranger again";
    EXPECT_EQ(endpoint->connection_count(), 4u);
}

// The service hands a flood's memory back once the strangers are gone: the hook runs
// when the last of a burst's stranger connections has ended, whatever authenticated
// connections remain, and not for a burst too small to matter.
TEST_F(QuicEndpointTest, SaysWhenTheLastStrangerOfABurstIsGone) {
    std::atomic<int> calls{0};
    QuicEndpoint::Options options;
    options.authentication_timeout = 300ms;
    options.stranger_burst = 3;
    options.on_strangers_gone = [&calls] { ++calls; };
    auto endpoint = start(options);
    TestClient authenticated(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(authenticated.run(5s), TestClient::Outcome::handshake_completed);
    with_last_connection([](Connection& connection) { connection.mark_authenticated(); });

    for (const std::size_t strangers : {2u, 3u}) {
        std::vector<std::unique_ptr<TestClient>> clients;
        for (std::size_t i = 0; i < strangers; ++i) {
            clients.push_back(std::make_unique<TestClient>(endpoint->local_endpoint(), "h3"));
            ASSERT_EQ(clients.back()->run(5s), TestClient::Outcome::handshake_completed);
        }
        ASSERT_TRUE(eventually([&] { return endpoint->connection_count() == 1; })) << "strangers left: " << strangers;
    }
    // Two, then three more: the five ended in one count, and the hook ran once.
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(QuicEndpointTest, ClosesStrangersNotAuthenticatedInTime) {
    QuicEndpoint::Options options;
    options.authentication_timeout = 500ms;
    auto endpoint = start(options);
    TestClient authenticated(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(authenticated.run(5s), TestClient::Outcome::handshake_completed);
    with_last_connection([](Connection& connection) { connection.mark_authenticated(); });
    TestClient stranger(endpoint->local_endpoint(), "h3");
    ASSERT_TRUE(run_all_until({&authenticated, &stranger}, [&] { return stranger.closed(); }, 5s));
    EXPECT_EQ(stranger.close_error().type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT);
    EXPECT_EQ(stranger.close_error().error_code, NGTCP2_CONNECTION_REFUSED);
    EXPECT_FALSE(run_all_until({&authenticated}, [&] { return authenticated.closed(); }, 1s));
}

// Once two handshakes are under way, Initials without a token are answered with a
// Retry and leave nothing behind; a client that answers it connects, and one that
// answers and then falls silent is dropped after the shorter handshake timeout while
// the handshakes from before the pressure keep the longer one.
TEST_F(QuicEndpointTest, AnswersInitialsWithARetryOnceHandshakesPileUp) {
    QuicEndpoint::Options options;
    options.retry_threshold = 2;
    options.pressed_handshake_timeout = 300ms;
    auto endpoint = start(options);
    std::vector<std::unique_ptr<TestClient>> silent;
    auto send_initial = [&](std::string address) {
        silent.push_back(std::make_unique<TestClient>(endpoint->local_endpoint(),
                                                      TestClient::Options{.local_address = std::move(address)}));
        silent.back()->flush();
    };
    send_initial("127.0.0.1");
    send_initial("127.0.0.1");
    ASSERT_TRUE(eventually([&] { return endpoint->connection_count() == 2; }));
    constexpr std::size_t flood = 20;
    for (std::size_t i = 0; i < flood; ++i) send_initial("127.0.0." + std::to_string(10 + i));

    TestClient answering(endpoint->local_endpoint(), TestClient::Options{.local_address = "127.0.0.2"});
    ASSERT_EQ(answering.run(5s), TestClient::Outcome::handshake_completed);
    EXPECT_TRUE(eventually([&] { return endpoint->retries_sent() == flood + 1; }));
    EXPECT_EQ(endpoint->connection_count(), 3u);

    // Takes the Retry, sends its Initial again with the token, then nothing more.
    TestClient falls_silent(endpoint->local_endpoint(), TestClient::Options{.local_address = "127.0.0.3"});
    falls_silent.flush();
    pollfd readable{falls_silent.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    falls_silent.receive_and_expire();
    falls_silent.flush();
    ASSERT_TRUE(eventually([&] { return endpoint->connection_count() == 4; }));
    EXPECT_TRUE(eventually([&] { return endpoint->connection_count() == 3; }, 3s));
}

TEST(QuicEndpointCreateTest, FailsWhenThePortIsTaken) {
    asio::io_context io;
    auto key = testkeys::ec_key("P-256");
    auto resolver = std::make_shared<RotatingCertResolver>(*crypto::to_pkcs8(key.get()));
    udp::socket holder(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto endpoint = QuicEndpoint::create(io.get_executor(), resolver, holder.local_endpoint());
    EXPECT_FALSE(endpoint);
}

}  // namespace
}  // namespace tarnwick::quic
