#include "quic/quic_endpoint.h"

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
