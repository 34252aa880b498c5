/*
 * Runs HTTP/3 connections and WebTransport sessions end to end, with a server endpoint working on
 * its strand and a test client driven from the test thread. The first group of tests checks the
 * connection itself: control streams, settings and plain requests. The second installs a visitor
 * that drains each session's streams into a mutex-guarded record, which the tests poll from inside
 * the client's run_until. The visitor has to exist before the endpoint starts, and what a test
 * wants from a session afterwards is posted to the strand. Waits are for observable events, such
 * as a refused probe stream, and not for elapsed time.
 */
#include "webtransport/http3_connection.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "endpoint_fixture.h"
#include "h3/h3_error.h"
#include "h3/h3_frame.h"
#include "h3/h3_settings.h"
#include "h3/webtransport_capsule.h"
#include "h3/webtransport_error_code.h"
#include "quic_test_client.h"

// HTTP/3 and WebTransport sessions over the real QUIC endpoint on loopback; the test
// plays the browser with the polling client.

namespace tarnwick::webtransport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quictest;

class SinkVisitor;

// The endpoint's connections speak HTTP/3; their sessions go to visitor_ when one is set.
class Http3ConnectionTest : public quic::EndpointFixture {
protected:
    // Asks sessions_visitor() right here, once, so a derived fixture must have its visitor ready
    // before the call. The factory captures only a weak pointer: the connections do not keep the
    // visitor alive through it, the fixture does.
    std::shared_ptr<quic::QuicEndpoint> start(quic::QuicEndpoint::Options options = {}) {
        std::weak_ptr<Http3Connection::Visitor> sessions = sessions_visitor();
        return quic::EndpointFixture::start(
            [sessions](const std::shared_ptr<quic::Connection>& connection) -> std::shared_ptr<quic::ConnectionVisitor> {
                return Http3Connection::create(connection, sessions);
            },
            options);
    }

    // Null gives an empty weak pointer, so connections run with nobody to take their sessions.
    virtual std::shared_ptr<Http3Connection::Visitor> sessions_visitor() { return nullptr; }
};

// The server opens the first server-initiated unidirectional stream.
constexpr std::int64_t server_control_stream = 3;

// The two low bits of a QUIC stream id tell who opened it and whether it is unidirectional; both
// are set for a unidirectional stream of the server, so its first one is 3.
TEST_F(Http3ConnectionTest, SendsItsControlStreamPrefaceOnceTheHandshakeCompleted) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto preface = h3::server_control_stream_preface();
    ASSERT_TRUE(client.run_until(
        [&] { return client.received(server_control_stream).bytes.size() >= preface.size(); }));
    // The wait ends at preface.size() bytes or more, so this comparison also catches anything sent
    // beyond the preface. The stream must stay open, because HTTP/3 treats the end of a control
    // stream as a connection error.
    EXPECT_EQ(client.received(server_control_stream).bytes, preface);
    EXPECT_FALSE(client.received(server_control_stream).fin);
}

// The frame sent is well formed (type 0x07, length 1, payload 0), so what the server objects to is
// its place before SETTINGS and not its encoding.
TEST_F(Http3ConnectionTest, ClosesWithMissingSettingsWhenTheClientControlStreamBeginsOtherwise) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    // Stream type control, then GOAWAY with id 0.
    client.send(client.open_uni(), Bytes{0x00, 0x07, 0x01, 0x00});
    ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
    auto error = client.close_error();
    // QUIC has separate number spaces for transport and application errors; the HTTP/3 code
    // compared next means something only in the application space.
    EXPECT_EQ(error.type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
    EXPECT_EQ(error.error_code, h3::H3_MISSING_SETTINGS);
}

TEST_F(Http3ConnectionTest, ClosesWhenTheClientEndsItsControlStream) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    // The preface is a valid one, which leaves the FIN as the sole reason for the close.
    client.send(client.open_uni(), client_control_preface(), true);
    ASSERT_EQ(client.run(5s, true), TestClient::Outcome::closed);
    EXPECT_EQ(client.close_error().error_code, h3::H3_CLOSED_CRITICAL_STREAM);
}

TEST_F(Http3ConnectionTest, StopsReadingAUniStreamOfUnknownTypeAndCarriesOn) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    client.send(client.open_uni(), client_control_preface());
    auto unknown = client.open_uni();
    client.send(unknown, Bytes{0x21, 'x', 'y'});
    // The refusal concerns this one stream. The connection count below shows that the connection
    // outlives it.
    ASSERT_TRUE(client.run_until([&] { return client.closed_with(unknown, h3::H3_STREAM_CREATION_ERROR); }));
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

TEST_F(Http3ConnectionTest, AnswersAWebTransportConnectOnlyOnceTheClientSettingsArrived) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    auto request = client.open_bidi();
    // Sent before the client's control stream on purpose: until SETTINGS arrive, the server can't
    // know whether the client supports WebTransport.
    client.send(request, request_headers_frame(request, webtransport_connect()));
    // The request has certainly reached the server once the client's next stream has
    // been refused, so its silence on the request is the hold and not a delay.
    auto probe = client.open_uni();
    client.send(probe, Bytes{0x21});
    ASSERT_TRUE(client.run_until([&] { return client.closed_with(probe, h3::H3_STREAM_CREATION_ERROR); }));
    EXPECT_TRUE(client.received(request).bytes.empty());

    client.send(client.open_uni(), client_control_preface());
    std::optional<h3::HeaderList> response;
    // The bytes received so far are parsed again on each poll, and the result stays empty until
    // they hold the complete response headers.
    ASSERT_TRUE(client.run_until([&] {
        response = response_headers(request, client.received(request).bytes);
        return response.has_value();
    }));
    EXPECT_EQ(status_of(*response), "200");
    // The CONNECT stream carries the session for its whole life, so a 200 must not end it.
    EXPECT_FALSE(client.received(request).fin);
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

TEST_F(Http3ConnectionTest, AnswersOtherRequestsWithAClientErrorAndEndsTheStream) {
    auto endpoint = start();
    TestClient client(endpoint->local_endpoint(), "h3");
    ASSERT_EQ(client.run(5s), TestClient::Outcome::handshake_completed);
    client.send(client.open_uni(), client_control_preface());
    auto request = client.open_bidi();
    h3::HeaderList get{{":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", "/"}};
    // The FIN completes the request; the answer is expected to end the server's direction as well.
    client.send(request, request_headers_frame(request, get), true);
    ASSERT_TRUE(client.run_until([&] { return client.received(request).fin; }));
    auto response = response_headers(request, client.received(request).bytes);
    ASSERT_TRUE(response);
    // Any 4xx status will do, the exact one is left open.
    EXPECT_EQ(status_of(*response).front(), '4');
}

// What the session layer saw, filled on the strand and read by the test thread.
struct SessionSink {
    // A stream with neither fin nor reset counts as open and is read again at the next
    // on_incoming().
    struct Stream {
        std::uint64_t session_id = 0;
        bool bidirectional = false;
        Bytes bytes;
        bool fin = false;
        bool reset = false;
    };
    std::mutex mutex;
    std::vector<std::uint64_t> sessions;
    // Tests copy this handle out through with() and use the copy on the strand.
    std::shared_ptr<WebTransportSession> session;
    // Empty until on_closed() ran, which sets it for a capsule and for a bare end of the CONNECT
    // stream alike.
    std::optional<h3::CloseSession> closed;
    std::map<std::int64_t, Stream> streams;

    // Runs f under the lock. The plain auto return type drops references, so what leaves is a copy
    // and stays valid after unlocking. The mutex is not recursive: f must not call with() again.
    template <typename F>
    auto with(F f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

// Takes every stream as it comes and reads it in small pieces, so that partial reads
// and the credit they give back are exercised.
class SinkVisitor final : public Http3Connection::Visitor, public WebTransportSession::Visitor,
                          public std::enable_shared_from_this<SinkVisitor> {
public:
    // Has to be owned by a shared_ptr, since on_session_established() calls shared_from_this().
    explicit SinkVisitor(std::shared_ptr<SessionSink> sink) : sink_(std::move(sink)) {}

    // The visitor is registered before the session is published in the sink, so a test that finds
    // a session there can count on its events being recorded.
    void on_session_established(const std::shared_ptr<WebTransportSession>& session) override {
        session->set_visitor(shared_from_this());
        sink_->with([&](SessionSink& s) {
            s.sessions.push_back(session->id());
            s.session = session;
        });
    }

    // Works in two passes: first it takes the waiting streams of both directions, then it reads
    // the open ones, including those taken in earlier calls, as new bytes may have come for them.
    // The session is called for taking and reading without the sink's lock held.
    void on_incoming() override {
        auto session = sink_->with([](SessionSink& s) { return s.session; });
        for (bool bidirectional : {false, true}) {
            for (;;) {
                auto stream_id = session->take_stream(bidirectional);
                if (!stream_id) break;
                sink_->with([&](SessionSink& s) { s.streams[*stream_id] = {session->id(), bidirectional, {}, false}; });
            }
        }
        // The ids are copied out first, so that the lock is free while the streams are read.
        auto open = sink_->with([](SessionSink& s) {
            std::vector<std::int64_t> ids;
            for (const auto& [id, stream] : s.streams) {
                if (!stream.fin && !stream.reset) ids.push_back(id);
            }
            return ids;
        });
        for (auto stream_id : open) {
            for (;;) {
                // With all of "hello there" waiting, its 11 bytes come out as 3, 3, 3 and 2;
                // unless the end was reported by then, a further read of size 0 ends the loop.
                std::uint8_t piece[3];
                auto read = session->read_stream(stream_id, piece);
                sink_->with([&](SessionSink& s) {
                    auto& stream = s.streams[stream_id];
                    stream.bytes.insert(stream.bytes.end(), piece, piece + read.size);
                    // Overwriting is fine here: the loop stops at the first fin or reset and the
                    // stream is not listed again, so the final values stay.
                    stream.fin = read.fin;
                    stream.reset = read.reset;
                });
                // A read of size 0 without an end means that nothing more is there for now; going
                // on would spin on the strand.
                if (read.size == 0 || read.fin || read.reset) break;
            }
        }
    }

    // The sink never writes, so it has nothing to resume.
    void on_writable() override {}

    void on_closed(std::uint32_t code, const std::string& reason) override {
        sink_->with([&](SessionSink& s) { s.closed = h3::CloseSession{code, reason}; });
    }

private:
    std::shared_ptr<SessionSink> sink_;
    std::shared_ptr<SinkVisitor> visitor_;
};

// Compared with the stream's wire code as it stands, whereas application codes go through
// h3::to_http3_error_code first.
constexpr std::uint64_t buffered_stream_rejected = 0x3994bd84;

// The connections' sessions feed a sink; clients come with their handshake done.
class WebTransportSessionTest : public Http3ConnectionTest {
protected:
    std::shared_ptr<Http3Connection::Visitor> sessions_visitor() override { return visitor_; }

    // Makes a new sink and visitor each time, so a test that starts several endpoints gets a
    // separate record for each. Both come before start(), which reads visitor_ through
    // sessions_visitor().
    std::shared_ptr<quic::QuicEndpoint> start_with_sink(quic::QuicEndpoint::Options options = {}) {
        sink_ = std::make_shared<SessionSink>();
        visitor_ = std::make_shared<SinkVisitor>(sink_);
        return start(options);
    }

    // Needs a started endpoint. The check is an EXPECT because an ASSERT can't be used in a
    // function that returns a value.
    std::unique_ptr<TestClient> handshaken_client() {
        auto client = std::make_unique<TestClient>(endpoint_->local_endpoint(), "h3");
        EXPECT_EQ(client->run(5s), TestClient::Outcome::handshake_completed);
        return client;
    }

    std::shared_ptr<SessionSink> sink_;
    // The owning handle behind the weak pointer that start() gives to the connections.
    std::shared_ptr<SinkVisitor> visitor_;
};

// The early stream names a session that does not exist yet. It must be neither refused nor shown
// to the visitor, and must arrive complete, FIN included, once the CONNECT has been accepted.
TEST_F(WebTransportSessionTest, HandsWebTransportStreamsToTheirSessionOnceItIsEstablished) {
    auto endpoint = start_with_sink();
    auto sink = sink_;
    auto client = handshaken_client();
    auto request = client->open_bidi();
    client->send(request, request_headers_frame(request, webtransport_connect()));
    // Before the client's SETTINGS the CONNECT is held, so this stream has to wait.
    auto early = client->open_uni();
    client->send(early, webtransport_stream(0x54, request, "token"), true);
    // The probe is sent last, so its refusal is the sign to look: by then an early stream passed
    // on too soon would show in the sink.
    auto probe = client->open_uni();
    client->send(probe, Bytes{0x21});
    ASSERT_TRUE(client->run_until([&] { return client->closed_with(probe, h3::H3_STREAM_CREATION_ERROR); }));
    EXPECT_TRUE(sink->with([](SessionSink& s) { return s.sessions.empty() && s.streams.empty(); }));

    client->send(client->open_uni(), client_control_preface());
    // 0x41 introduces a bidirectional WebTransport stream, as 0x54 does a unidirectional one; the
    // id of the CONNECT stream follows and names the session.
    auto bidi = client->open_bidi();
    client->send(bidi, webtransport_stream(0x41, request, "hello there"));
    ASSERT_TRUE(client->run_until([&] {
        return sink->with([&](SessionSink& s) {
            // The early stream was finished, so its fin is awaited; the other one stays open and
            // can only be recognised as complete by its 11 bytes.
            return s.streams[early].fin && s.streams[bidi].bytes.size() == std::string_view("hello there").size();
        });
    }));
    sink->with([&](SessionSink& s) {
        // A session's id is the id of the stream that carried its CONNECT.
        EXPECT_EQ(s.sessions, std::vector<std::uint64_t>{static_cast<std::uint64_t>(request)});
        EXPECT_EQ(s.streams[early].bytes, Bytes({'t', 'o', 'k', 'e', 'n'}));
        EXPECT_FALSE(s.streams[early].bidirectional);
        EXPECT_EQ(s.streams[early].session_id, static_cast<std::uint64_t>(request));
        EXPECT_EQ(s.streams[bidi].bytes, Bytes({'h', 'e', 'l', 'l', 'o', ' ', 't', 'h', 'e', 'r', 'e'}));
        EXPECT_TRUE(s.streams[bidi].bidirectional);
        EXPECT_FALSE(s.streams[bidi].fin);
    });
}

// Of 25 streams sent ahead of their session, 24 may wait and the last is refused. With i running
// from 0 to 24, the condition i < 24 gives the FIN to the first 24 and leaves the refused one
// open.
TEST_F(WebTransportSessionTest, RejectsStreamsBeyondTheWaitingLimitAndDeliversTheRest) {
    auto endpoint = start_with_sink();
    auto sink = sink_;
    auto client = handshaken_client();
    std::vector<std::int64_t> streams;
    for (int i = 0; i < 25; ++i) {
        streams.push_back(client->open_uni());
        // The first bidirectional stream will carry the CONNECT: session 0. The last
        // stream stays open, as the client would not learn of a rejection after its FIN.
        client->send(streams.back(), webtransport_stream(0x54, 0, "x"), i < 24);
    }
    // Waiting here keeps the CONNECT back until the limit has been applied; a session established
    // earlier could take streams off the waiting list and make room for the last one.
    ASSERT_TRUE(client->run_until([&] { return client->closed_with(streams.back(), buffered_stream_rejected); }));

    auto request = client->open_bidi();
    // Client-initiated bidirectional streams are numbered 0, 4, 8 and so on. The streams above
    // already name session 0, so the test makes sense only if the CONNECT gets that id.
    ASSERT_EQ(request, 0);
    client->send(request, request_headers_frame(request, webtransport_connect()));
    client->send(client->open_uni(), client_control_preface());
    ASSERT_TRUE(client->run_until([&] {
        return sink->with([](SessionSink& s) {
            std::size_t ended = 0;
            for (const auto& [id, stream] : s.streams) ended += stream.fin ? 1 : 0;
            // Counts ended streams and not entries, so the contents are complete when they are
            // compared.
            return ended == 24;
        });
    }));
    sink->with([&](SessionSink& s) {
        // Looked up with count(), as indexing the map would create the very entry that must be
        // absent.
        EXPECT_EQ(s.streams.count(streams.back()), 0u);
        EXPECT_EQ(s.streams[streams.front()].bytes, Bytes{'x'});
    });
}

// A stream may wait for a session that can still come. Here the request has been answered as a
// plain GET, so its id will never name a session and the stream has to be refused instead of held.
TEST_F(WebTransportSessionTest, RejectsStreamsOfARequestAnsweredWithoutASession) {
    auto endpoint = start_with_sink();
    auto sink = sink_;
    auto client = handshaken_client();
    client->send(client->open_uni(), client_control_preface());
    auto request = client->open_bidi();
    h3::HeaderList get{{":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", "/"}};
    client->send(request, request_headers_frame(request, get), true);
    // The end of the answer shows that the request is settled before the stream naming it is sent.
    ASSERT_TRUE(client->run_until([&] { return client->received(request).fin; }));
    auto stream = client->open_uni();
    // Left open, so that the client can still be told of the rejection.
    client->send(stream, webtransport_stream(0x54, request, "token"));
    ASSERT_TRUE(client->run_until([&] { return client->closed_with(stream, buffered_stream_rejected); }));
    EXPECT_TRUE(sink->with([](SessionSink& s) { return s.sessions.empty() && s.streams.empty(); }));
}

// A session with one bidirectional stream, established through the sink.
struct OpenSession {
    // The stream of the CONNECT; its id also serves as the session id.
    std::int64_t request;
    std::int64_t bidi;
};

// Returns once the 4 bytes of "ping" are in the sink. That implies an established session, so
// callers can take s.session and expect their bidirectional stream to be known to it.
OpenSession open_session(TestClient& client, const std::shared_ptr<SessionSink>& sink) {
    // The -1 only holds the place until the second stream is opened, which happens after the
    // CONNECT has been sent.
    OpenSession opened{client.open_bidi(), -1};
    client.send(client.open_uni(), client_control_preface());
    client.send(opened.request, request_headers_frame(opened.request, webtransport_connect()));
    opened.bidi = client.open_bidi();
    client.send(opened.bidi, webtransport_stream(0x41, opened.request, "ping"));
    EXPECT_TRUE(client.run_until(
        [&] { return sink->with([&](SessionSink& s) { return s.streams[opened.bidi].bytes.size() == 4; }); }));
    return opened;
}

TEST_F(WebTransportSessionTest, AnswersOnABidirectionalStreamAndClosesTheSessionWithACapsuleAndFin) {
    auto endpoint = start_with_sink();
    auto sink = sink_;
    auto client = handshaken_client();
    auto opened = open_session(*client, sink);
    auto session = sink->with([](SessionSink& s) { return s.session; });
    ASSERT_TRUE(session);
    // Session calls belong on the endpoint's strand and the test runs on another thread. The
    // handler captures the shared pointer by value, so the session lives at least until it has
    // run. Writing and closing in one handler checks that a close right behind a write does not
    // cut off the answer.
    asio::post(endpoint->strand(), [session, opened] {
        session->write_stream(opened.bidi, Bytes{'p', 'o', 'n', 'g'}, true);
        session->close(1000, "Invalid token");
    });
    ASSERT_TRUE(client->run_until([&] { return client->received(opened.bidi).fin && client->received(opened.request).fin; }));
    EXPECT_EQ(client->received(opened.bidi).bytes, Bytes({'p', 'o', 'n', 'g'}));
    h3::FrameParser parser(1 << 16);
    std::vector<h3::Frame> frames;
    ASSERT_TRUE(parser.feed(client->received(opened.request).bytes, frames));
    // The first frame is the response to the CONNECT, the second the DATA frame that wraps the
    // close capsule.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].type, h3::frame_type::data);
    EXPECT_EQ(frames[1].payload, h3::encode_close_session_capsule(1000, "Invalid token"));
    // Closing a session ends its streams but not the connection below it.
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

// Several megabytes leave in bursts of many datagrams, handed to the kernel in one
// call each or one by one; either way every byte arrives in order.
TEST_F(WebTransportSessionTest, DeliversALargeWriteIntactWithAndWithoutSegmentationOffload) {
    // Each round has its own endpoint, sink and client, so that nothing carries over from one
    // sending mode to the other.
    for (bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "segmentation offload" : "one datagram per call");
        quic::QuicEndpoint::Options options;
        options.segmentation_offload = offload;
        auto endpoint = start_with_sink(options);
        auto sink = sink_;
        auto client = handshaken_client();
        auto opened = open_session(*client, sink);
        auto session = sink->with([](SessionSink& s) { return s.session; });
        ASSERT_TRUE(session);
        // 3 << 20 is 3145728 bytes.
        Bytes payload(3 << 20);
        std::uint32_t state = 12345;
        // A linear congruential generator, with unsigned arithmetic that wraps by definition. The
        // top byte is taken because the low bits of such a generator repeat after short periods,
        // which could hide a swapped or repeated piece. The fixed seed gives both rounds the same
        // data.
        for (auto& byte : payload) byte = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
        asio::post(endpoint->strand(), [session, opened, payload] { session->write_stream(opened.bidi, payload, true); });
        ASSERT_TRUE(client->run_until([&] { return client->received(opened.bidi).fin; }, 20s));
        // A plain comparison under EXPECT_TRUE, since EXPECT_EQ would print megabytes on a
        // mismatch.
        EXPECT_TRUE(client->received(opened.bidi).bytes == payload);
        session.reset();
        // Stops this round's endpoint before the loop starts the next one.
        stop();
    }
}

TEST_F(WebTransportSessionTest, ReportsTheClientsCloseCapsule) {
    auto endpoint = start_with_sink();
    auto sink = sink_;
    auto client = handshaken_client();
    auto opened = open_session(*client, sink);
    // The capsule travels inside a DATA frame, and the FIN comes with it. Code 7 and "bye" must be
    // reported, not the 0 and empty reason that a bare FIN stands for.
    client->send(opened.request, h3::encode_data_frame(h3::encode_close_session_capsule(7, "bye")), true);
    ASSERT_TRUE(client->run_until([&] { return sink->with([](SessionSink& s) { return s.closed.has_value(); }); }));
    sink->with([](SessionSink& s) { EXPECT_EQ(*s.closed, (h3::CloseSession{7, "bye"})); });
}

TEST_F(WebTransportSessionTest, ReportsTheEndOfTheConnectStreamAsAClose) {
    auto endpoint = start_with_sink();
    auto sink = sink_;
    auto client = handshaken_client();
    auto opened = open_session(*client, sink);
    // No bytes, only the FIN: the session ends without a capsule and is reported with code 0 and
    // an empty reason.
    client->send(opened.request, Bytes{}, true);
    ASSERT_TRUE(client->run_until([&] { return sink->with([](SessionSink& s) { return s.closed.has_value(); }); }));
    sink->with([](SessionSink& s) { EXPECT_EQ(*s.closed, (h3::CloseSession{0, ""})); });
}

TEST_F(WebTransportSessionTest, ReportsAStreamTheClientReset) {
    auto endpoint = start_with_sink();
    auto sink = sink_;
    auto client = handshaken_client();
    auto opened = open_session(*client, sink);
    // Application codes are mapped into a range of HTTP/3 error codes on the wire, so the client
    // has to send 3 in its mapped form.
    client->reset(opened.bidi, h3::to_http3_error_code(3));
    ASSERT_TRUE(client->run_until([&] { return sink->with([&](SessionSink& s) { return s.streams[opened.bidi].reset; }); }));
    // A reset must not look like a regular end, or a truncated stream would pass for a complete
    // one.
    sink->with([&](SessionSink& s) { EXPECT_FALSE(s.streams[opened.bidi].fin); });
}

TEST_F(WebTransportSessionTest, StopsTheClientSendingWithTheMappedCode) {
    auto endpoint = start_with_sink();
    auto sink = sink_;
    auto client = handshaken_client();
    auto opened = open_session(*client, sink);
    auto uni = client->open_uni();
    client->send(uni, webtransport_stream(0x54, opened.request, "abc"));
    // Once the 3 bytes are in the sink, the session has handed the stream over, so the stop below
    // applies to a stream in use.
    ASSERT_TRUE(client->run_until([&] { return sink->with([&](SessionSink& s) { return s.streams[uni].bytes.size() == 3; }); }));
    auto session = sink->with([](SessionSink& s) { return s.session; });
    asio::post(endpoint->strand(), [session, uni] { session->stop_sending(uni, 5); });
    // The session is given the plain code 5 and the client must see its mapped form.
    ASSERT_TRUE(client->run_until([&] { return client->closed_with(uni, h3::to_http3_error_code(5)); }));
}

}  // namespace
}  // namespace tarnwick::webtransport
