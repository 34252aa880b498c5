/*
 * Drives the WebTransport server through fake sessions and streams, so tokens, limits, routing and
 * shutdown are checked without a network. The server runs on its own thread; a test gets a token
 * from add_peer, presents it on a fake session, opens the control stream and takes ClientConnected
 * from the event channel. After that, frames pushed into the control stream come back as service
 * events, and desktop events handed to the server come back as frames. Token age and log intervals
 * follow a clock the test moves by hand, while set-up, frame and sweep limits run in real time.
 */
#include "webtransport/webtransport_server.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.h"
#include "crypto/private_key.h"
#include "crypto_test_support.h"
#include "scratch_dir.h"
#include "fake_webtransport.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "server_thread.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CloseRecord;
using testing::FakeBidiStream;
using testing::FakeSession;
using testing::time_bound;
using ::testing::HasSubstr;
using ::testing::Not;
using Event = RemoteDesktopServerEvent;

// The one port for which the fixture's factory yields an endpoint; the failing start uses the port
// after it. The expected listening line in the log spells out 30123, so both have to change
// together.
constexpr std::uint16_t test_port = 30123;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The form an event has on the control stream: its CBOR bytes behind a little-endian length
// prefix. The prefix takes four bytes, so the tests that cut a frame after two bytes split the
// length itself.
std::vector<std::uint8_t> framed(const ClientEvent& event) { return frame_le(to_cbor_bytes(event)); }

// The user name has to be built as in request(), since the whole event is compared, session
// included.
Event connected(std::uint64_t id) {
    return Event{Event::ClientConnected{Session{id, "user" + std::to_string(id)}}};
}
Event received(std::uint64_t id, ClientEvent event) { return Event{Event::ClientEventReceived{std::move(event), id}}; }
Event disconnected(std::uint64_t id) { return Event{Event::ClientDisconnected{id}}; }

// value() throws on a frame that does not decode, so a malformed message fails the test here
// instead of being skipped.
std::vector<DesktopEvent> decoded(const std::vector<std::vector<std::uint8_t>>& frames) {
    std::vector<DesktopEvent> out;
    for (const auto& frame : frames) out.push_back(DesktopEvent::from_cbor_bytes(frame).value());
    return out;
}

// A tiny video frame that carries its number, low byte first, so order and gaps can be checked:
// 130 becomes {0x82, 0x00}. Only number 0 sets the frame's flag.
std::shared_ptr<const DesktopEvent> video(std::uint16_t n) {
    return std::make_shared<const DesktopEvent>(DesktopEvent{
        DesktopEvent::VideoFrame{{static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)}, n == 0}});
}

// One connected browser: the session, for its close record, and the control stream, whose
// to_server side takes pushed bytes and whose from_server side collects the frames sent to it.
struct Client {
    std::shared_ptr<FakeSession> session;
    FakeBidiStream control;
};

// The server's limits, short or small where a test waits for them or fills them.
using Limits = WebTransportServer::Limits;

// The server runs on one io_context thread; the test plays the browsers and the
// service from the test thread. With a single io thread, work posted earlier runs
// earlier, so once ClientConnected was taken the set-up task has entered the client
// in the table before any later call of the test runs.
class WebTransportServerTest : public ::testing::Test {
protected:
    // Derived fixtures pass their limits through here because make_server() reads limits_ in this
    // body, before a derived constructor's body runs. The logger is installed before the server
    // starts, so the lines written at start reach the file the tests read.
    explicit WebTransportServerTest(Limits limits = {}) : limits_(limits) {
        log_file_ = scratch_ / "server.log";
        if (!logging::install_file_logger(log_file_)) throw std::runtime_error("no log file");
        server_ = make_server(test_port);
        server_thread_.start(*server_, events_);
    }

    // The endpoint can be made on test_port only, as if every other port were taken.
    std::unique_ptr<WebTransportServer> make_server(std::uint16_t port) {
        auto key = testkeys::ec_key("P-256");
        // The factory holds its own reference to the fake endpoint. The clock callback below
        // captures the fixture instead, so a server made here must not outlive it.
        auto endpoint = endpoint_;
        return std::make_unique<WebTransportServer>(
            server_thread_.executor(), crypto::to_pkcs8(key.get()).value(), port,
            [endpoint](asio::any_io_executor, std::shared_ptr<RotatingCertResolver>, std::uint16_t port)
                -> Result<std::unique_ptr<webtransport::TransportSessionAcceptor>> {
                // Becomes the error text of start(), which the test of the failing start looks for
                // in the log.
                if (port != test_port) return fail("Address already in use");
                return endpoint->make_acceptor();
            },
            std::make_shared<RefusingFileTransferHandler>(), [this] { return now_.load(); }, limits_);
    }

    // Stops the server's thread while the members are still alive: the server reads now_ and uses
    // events_ from that thread.
    ~WebTransportServerTest() override { server_thread_.stop(*server_); }

    // Runs `task` on the server's thread and waits at most time_bound for it.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return server_thread_.run(std::move(task));
    }

    // Takes the next event in order, so an event a test did not expect shows up as a mismatch in
    // the next comparison. The wait goes through run(), which bounds it by time_bound; a closed
    // channel throws.
    Event next_event() {
        auto event = run(events_->receive());
        if (!event) throw std::runtime_error("event queue closed");
        return std::move(*event);
    }

    // The address, colour space and permissions set here come back in the reply, where the first
    // test compares them. The user name comes back in ClientConnected.
    ConnectionRequest request(std::uint64_t id, PermissionSet permissions) const {
        ConnectionRequest request;
        request.protocol.value = ConnectionRequestProtocol::WebTransport{};
        request.settings.overlay_address = "100.64.0.7";
        request.settings.username = "user" + std::to_string(id);
        request.settings.encoder_settings.color_space = ColorSpace::Yuv444;
        request.settings.permissions = permissions;
        return request;
    }

    // Goes through add_peer as the service would. A refused request throws at value(), so a test
    // that expects a refusal calls add_peer itself.
    std::string issue_token(std::uint64_t id, PermissionSet permissions = {ConnectionPermission::Control}) {
        auto reply = run(server_->add_peer(id, request(id, permissions)));
        return std::get<ConnectionReply::WebTransport>(reply.value().data).token;
    }

    // A browser opens a session and presents `token` on its first unidirectional stream.
    std::shared_ptr<FakeSession> present(const std::vector<std::uint8_t>& token) {
        auto session = endpoint_->connect();
        auto auth = session->open_unidirectional();
        auth->push(token);
        // The server reads the token up to the end of the stream. Without this the set-up would go
        // on waiting until its deadline.
        auth->finish();
        return session;
    }

    // Brings a client through the whole set-up. It takes one event from the channel, so earlier
    // events must have been taken first, or the comparison sees those instead.
    Client connect(std::uint64_t id, PermissionSet permissions = {ConnectionPermission::Control}) {
        auto session = present(bytes_of(issue_token(id, permissions)));
        Client client{session, session->open_bidirectional()};
        EXPECT_EQ(next_event(), connected(id));
        return client;
    }

    std::string log() const { return testkeys::read_file(log_file_); }

    // Counts matches over the whole log, so the result includes lines from earlier steps of the
    // same test. The search resumes one character after each match, so overlapping matches count
    // too.
    std::size_t occurrences(std::string_view text) const {
        const std::string all = log();
        std::size_t count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }

    // Polls until the log holds at least `count` matches in total, not `count` new ones. A caller
    // waiting for a repeated line therefore passes the number it saw before plus one. Returns
    // false once time_bound has passed.
    bool wait_for_log(std::string_view text, std::size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + time_bound;
        while (occurrences(text) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    Limits limits_;
    // Declared before endpoint_ and events_, whose initializers take its executor. Members are
    // destroyed in reverse, so server_, the last one, goes first, while all it was given still
    // exists.
    testing::ServerThread server_thread_{time_bound};
    std::shared_ptr<testing::FakeEndpoint> endpoint_ =
        std::make_shared<testing::FakeEndpoint>(server_thread_.executor(), test_port);
    // Room for 32 events. The tests that fill the channel count on this number when they drain it
    // again.
    std::shared_ptr<ServerEventChannel> events_ = std::make_shared<ServerEventChannel>(server_thread_.executor(), 32);
    // Atomic because the test thread moves it while the server's clock callback reads it. It
    // stands still unless a test moves it, so tokens do not age while a slow test runs.
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point(1000h)};
    test::ScratchDir scratch_;
    std::filesystem::path log_file_;
    std::unique_ptr<WebTransportServer> server_;
};

// Checks that the reply repeats what was asked for and adds what the server chose. The token
// length follows from the encoding: 32 bytes are 256 bits, at 6 bits a character 42.7, rounded up
// to 43; padding would make it 44.
TEST_F(WebTransportServerTest, AddPeerIssuesSingleUseUrlSafeTokensAndDescribesTheEndpoint) {
    const PermissionSet permissions{ConnectionPermission::Control, ConnectionPermission::Download};
    auto first = run(server_->add_peer(1, request(1, permissions)));
    auto second = run(server_->add_peer(2, request(2, permissions)));
    ASSERT_TRUE(first && second);
    const auto& reply = std::get<ConnectionReply::WebTransport>(first->data);
    // Base64url of 32 bytes, unpadded (checked without character classes, which
    // GoogleTest's regular expressions on Windows lack).
    EXPECT_EQ(reply.token.size(), 43u);
    EXPECT_TRUE(std::ranges::all_of(reply.token, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    })) << reply.token;
    EXPECT_NE(reply.token, std::get<ConnectionReply::WebTransport>(second->data).token);
    EXPECT_EQ(reply.address, "100.64.0.7");
    EXPECT_EQ(reply.port, test_port);
    // A browser can accept a certificate by its hash, so the reply must name the certificate the
    // server's resolver gives out now.
    EXPECT_EQ(reply.certificate_hash, server_->certificates()->resolve()->hash);
    EXPECT_EQ(reply.codec, request(1, permissions).settings.encoder_settings.to_codec_string());
    EXPECT_EQ(first->permissions, permissions);

    // A request for another protocol is an error of add_peer itself and yields no token.
    auto webrtc = request(3, permissions);
    webrtc.protocol.value = ConnectionRequestProtocol::WebRTC{"v=0"};
    auto refused = run(server_->add_peer(3, webrtc));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Unsupported request for WebTransportServer");
    EXPECT_THAT(log(), HasSubstr("[INFO] WebTransport server listening on 0.0.0.0:30123\n"));
}

// Each case issues a token, moves the clock by the case's age and presents it. The lifetime ends
// at exactly 60 seconds: 59.9 is accepted, 60 is not. The clock is never set back, but each token
// is issued after the earlier moves, so these do not age it.
TEST_F(WebTransportServerTest, TokensWorkOnceAndOnlyForSixtySeconds) {
    struct Case {
        const char* name;
        std::chrono::milliseconds age;
        bool used_before;
        bool accepted;
    };
    const Case cases[] = {
        {"fresh", 0s, false, true},
        {"59.9 seconds old", 59s + 900ms, false, true},
        {"60 seconds old", 60s, false, false},
        {"used a second time", 0s, true, false},
    };
    std::uint64_t id = 10;
    // Keeps the sessions that used a token first, so the end of the test can show that a refused
    // second use did not disturb them.
    std::vector<std::shared_ptr<FakeSession>> first_users;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::string token = issue_token(id);
        // This case has age 0, so only the earlier use can explain the refusal. Taking
        // ClientConnected first makes sure the first session has consumed the token before the
        // second presents it.
        if (c.used_before) {
            first_users.push_back(present(bytes_of(token)));
            first_users.back()->open_bidirectional();
            ASSERT_EQ(next_event(), connected(id));
        }
        now_.store(now_.load() + c.age);
        // Accepted cases have already written this line, so a refusal is shown by the count
        // staying the same, not by the line being absent.
        const auto established_before = occurrences("[INFO] WebTransport session established\n");
        auto session = present(bytes_of(token));
        // Opened for refused tokens as well, so a missing control stream cannot be the reason a
        // session fails.
        session->open_bidirectional();
        if (c.accepted) {
            EXPECT_EQ(next_event(), connected(id));
            EXPECT_FALSE(session->closed());
            EXPECT_TRUE(session->authenticated());
        } else {
            EXPECT_EQ(session->wait_for_close(), (CloseRecord{1000, "Invalid token"}));
            EXPECT_FALSE(session->authenticated());
            EXPECT_EQ(occurrences("[INFO] WebTransport session established\n"), established_before);
            EXPECT_FALSE(events_->try_receive());
        }
    }
    for (const auto& first : first_users) EXPECT_FALSE(first->closed()) << "the first session stays";
}

// The server with a token table of three entries or 64 KiB, swept often.
class WebTransportServerTokenTableTest : public WebTransportServerTest {
protected:
    // Limits not named here keep their defaults. The sweep runs on real time, while the clock that
    // decides what has expired is moved by the test.
    WebTransportServerTokenTableTest()
        : WebTransportServerTest({.tokens = 3, .token_bytes = 64 * 1024, .token_sweep = 20ms}) {}
};

// Fills the table up to one of its two bounds, checks that one more token is refused, then lets
// the sweep empty it. With short names the fourth entry is one too many. With names of 30000 bytes
// two take 60000 of the 65536 bytes and a third would need 90000.
TEST_F(WebTransportServerTokenTableTest, FullTableRefusesTokensUntilTheSweepDropsExpiredOnes) {
    struct Case {
        const char* name;
        std::size_t username_size;
        int fit;
    };
    const Case cases[] = {{"bounded by entries", 10, 3}, {"bounded by bytes", 30000, 2}};
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second round shows that the sweep gives back what the tokens occupied, both entries
        // and bytes; otherwise fewer than `fit` would be accepted this time.
        for (const char* round : {"empty table", "table emptied by the sweep"}) {
            SCOPED_TRACE(round);
            for (int i = 0; i < c.fit; ++i) {
                auto wanted = request(++id, {ConnectionPermission::Control});
                wanted.settings.username.resize(c.username_size, 'u');
                auto reply = run(server_->add_peer(id, wanted));
                ASSERT_TRUE(reply) << reply.error().to_string();
            }
            auto extra = request(++id, {ConnectionPermission::Control});
            extra.settings.username.resize(c.username_size, 'u');
            auto refused = run(server_->add_peer(id, extra));
            ASSERT_FALSE(refused);
            EXPECT_THAT(refused.error().to_string(), HasSubstr("Too many pending tokens"));
            EXPECT_THAT(log(), HasSubstr("[WARN] Refused a WebTransport connection request: Too many pending tokens"));

            // Expired, the tokens are dropped by the timer, with nobody adding or presenting one.
            const std::string dropped = "[INFO] Dropped " + std::to_string(c.fit) + " expired WebTransport tokens\n";
            // Both rounds of a case drop the same number of tokens and so write the same line;
            // only a rise in the count shows that this round's sweep has run. The number is `fit`,
            // not `fit` + 1, because the refused request left nothing in the table.
            const auto dropped_before = occurrences(dropped);
            // Moving by exactly the lifetime is enough, since a token has expired once its age
            // reaches it.
            now_.store(now_.load() + WebTransportServer::token_lifetime);
            EXPECT_TRUE(wait_for_log(dropped, dropped_before + 1));
        }
    }
    // The table takes tokens again, and they work.
    auto client = connect(++id);
    client.control.to_server->push(framed(ClientEvent{ClientEvent::CtrlAltDel{}}));
    EXPECT_EQ(next_event(), received(id, ClientEvent{ClientEvent::CtrlAltDel{}}));
}

// The two sizes lie on either side of the limit: 128 bytes get as far as the token lookup and are
// refused with code 1000, while 129 fail in the read, which is logged as an error and gives the
// browser no reason.
TEST_F(WebTransportServerTest, TokenStreamIsReadUpTo128Bytes) {
    // Both tokens are unknown: one that is read in full is refused as invalid.
    auto read = present(std::vector<std::uint8_t>(128, 'A'));
    EXPECT_EQ(read->wait_for_close(), (CloseRecord{1000, "Invalid token"}));

    auto overlong = present(std::vector<std::uint8_t>(129, 'A'));
    EXPECT_TRUE(wait_for_log("[ERROR] Failed to read authentication token\n"));
    EXPECT_EQ(overlong->wait_for_close(), (CloseRecord{0, ""})) << "the set-up let go of the session";
    EXPECT_FALSE(events_->try_receive());
    EXPECT_THAT(log(), Not(HasSubstr("WebTransport session established")));
}

// Ends a session at two points of the set-up, before the token and before the control stream. The
// service must hear of neither, since it never got a ClientConnected for them.
TEST_F(WebTransportServerTest, SessionsEndingDuringSetUpProduceNoEvents) {
    auto without_token = endpoint_->connect();
    without_token->close(0, "");
    EXPECT_TRUE(wait_for_log("[ERROR] Failed to accept auth stream: session closed\n"));

    const std::string token = issue_token(5);
    auto without_control = present(bytes_of(token));
    // The close below must come after the token was accepted. Earlier, it could end the set-up in
    // the token step, which logs a different line and might leave the token unused.
    ASSERT_TRUE(wait_for_log("[INFO] WebTransport session established\n"));
    without_control->close(0, "");
    EXPECT_TRUE(wait_for_log("[ERROR] Failed to accept bidirectional stream: session closed\n"));
    EXPECT_FALSE(events_->try_receive());

    auto again = present(bytes_of(token));
    EXPECT_EQ(again->wait_for_close(), (CloseRecord{1000, "Invalid token"})) << "the token was used up";
}

// The server with a set-up deadline short enough to wait for.
class WebTransportServerSetUpDeadlineTest : public WebTransportServerTest {
protected:
    WebTransportServerSetUpDeadlineTest() : WebTransportServerTest({.setup = 200ms, .token_sweep = 20ms}) {}
};

// Sessions that end before presenting a token cost an attacker nothing, so they must not
// cost the log a line each.
TEST_F(WebTransportServerSetUpDeadlineTest, TokenlessFailuresAreLoggedOncePerIntervalWithTheirCount) {
    const std::string line = "[ERROR] Failed to accept auth stream: session closed\n";
    // Of the 40 sessions in a round the first writes the full line and the other 39 are only
    // counted; their number is logged once the interval has passed.
    const std::string count = "[ERROR] Failed to accept auth stream (39 more times)\n";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::shared_ptr<FakeSession>> sessions;
        for (int i = 0; i < 40; ++i) {
            sessions.push_back(endpoint_->connect());
            sessions.back()->close(0, "");
        }
        // Every set-up has let go of its session before the interval ends.
        const auto deadline = std::chrono::steady_clock::now() + time_bound;
        // The server shares ownership of a session while its set-up runs, so a use count of 1
        // means only this vector holds it and its failure has been counted. A set-up still running
        // when the clock moves could fall into the next interval, and the count would not be 39.
        for (const auto& session : sessions) {
            while (session.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(session.use_count(), 1);
        }
        // The log keeps the lines of earlier rounds, so the round number is also the total to wait
        // for: one of each line after the first round, two after the second.
        ASSERT_TRUE(wait_for_log(line, round));
        now_.store(now_.load() + WebTransportServer::stranger_failure_log_interval);
        ASSERT_TRUE(wait_for_log(count, round));
        // Exactly one full line per round. The line with the count does not match this text, as it
        // has no "session closed" in it.
        EXPECT_EQ(occurrences(line), static_cast<std::size_t>(round));
    }
    EXPECT_FALSE(events_->try_receive());
}

TEST_F(WebTransportServerSetUpDeadlineTest, SessionsNotSetUpInTimeAreClosedAndOthersStay) {
    // Set up before the others, so its deadline passed before theirs.
    auto in_time = connect(1);

    // The three sessions stop at successive steps: before the token stream, inside it, and after
    // an accepted token but before the control stream. One deadline covers them all, so each gets
    // the same close record.
    auto no_token = endpoint_->connect();
    auto unfinished_token = endpoint_->connect();
    // There is no finish() here, so even a complete, valid token leaves the server waiting for the
    // end of the stream.
    unfinished_token->open_unidirectional()->push(bytes_of(issue_token(2)));
    auto no_control_stream = present(bytes_of(issue_token(3)));
    for (const auto& [name, session] : {std::pair{"no token", no_token}, std::pair{"token without its end", unfinished_token},
                                        std::pair{"no control stream", no_control_stream}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(session->wait_for_close(), (CloseRecord{1000, "Session set-up timed out"}));
    }
    // Three sessions timed out: the first is logged in full, and the other two appear as "2 more
    // times" after the clock passes the interval.
    EXPECT_EQ(occurrences("[WARN] WebTransport session set-up timed out\n"), 1u) << "the rest are counted";
    EXPECT_THAT(log(), Not(HasSubstr("[ERROR]"))) << "the abandoned set-up steps log nothing";
    now_.store(now_.load() + WebTransportServer::stranger_failure_log_interval);
    EXPECT_TRUE(wait_for_log("[WARN] WebTransport session set-up timed out (2 more times)\n"));
    EXPECT_FALSE(events_->try_receive());

    EXPECT_FALSE(in_time.session->closed());
    in_time.control.to_server->push(framed(ClientEvent{ClientEvent::CtrlAltDel{}}));
    EXPECT_EQ(next_event(), received(1, ClientEvent{ClientEvent::CtrlAltDel{}}));
}

TEST_F(WebTransportServerTest, StartEndsWithALoggedErrorWhenTheEndpointCannotBeMade) {
    auto taken = make_server(test_port + 1);
    // Returns only because start() gives up by itself; a start() that went on waiting would run
    // into the time limit of run().
    run(taken->start(events_));
    EXPECT_THAT(log(), HasSubstr("[ERROR] Failed to start WebTransport server: Address already in use\n"));
    // Its token sweep runs until stop(), as after any start: Asio's Windows io_context
    // would wait for it for ever when the fixture's thread goes.
    run(taken->stop());
}

// The client holds Control only, so both clipboard requests are dropped, as are bytes that decode
// to no event. Neither ends the session or writes to the service's queue.
TEST_F(WebTransportServerTest, ForwardsAllowedClientEventsAndDropsTheRestSilently) {
    auto client = connect(7, {ConnectionPermission::Control});
    EXPECT_THAT(log(), HasSubstr("[INFO] WebTransport session established\n"));
    const ClientEvent allowed{ClientEvent::CtrlAltDel{}};
    const ClientEvent refused_read{ClientEvent::ReadClipboard{}};
    const ClientEvent refused_write{ClientEvent::WriteClipboard{{"secret"}}};

    auto& to_server = *client.control.to_server;
    to_server.push(framed(refused_read));
    to_server.push(frame_le(std::vector<std::uint8_t>{0xFF, 0x00}));  // not a ClientEvent
    auto split = framed(allowed);
    // Two bytes are half of the length prefix, so the server has to keep a partial length between
    // reads as well as a partial payload.
    to_server.push({split.begin(), split.begin() + 2});  // a frame may arrive in pieces
    to_server.push({split.begin() + 2, split.end()});
    to_server.push(framed(refused_write));
    to_server.push(framed(allowed));

    // Frames are handled in the order they were sent. Once the second allowed event is here,
    // everything before it has been dealt with, and an empty queue shows that the other three
    // frames were dropped and not just late.
    EXPECT_EQ(next_event(), received(7, allowed));
    EXPECT_EQ(next_event(), received(7, allowed));
    EXPECT_FALSE(events_->try_receive());

    // A further bidirectional stream is a file transfer, refused for now; the session stays.
    auto transfer = client.session->open_bidirectional();
    // A refusal has to end both directions: a reset for the half the server writes and a
    // stop-sending for the half the browser writes.
    auto refused_transfer = [&] { return transfer.from_server->reset_code() && transfer.to_server->stop_sending_code(); };
    for (auto deadline = std::chrono::steady_clock::now() + time_bound;
         !refused_transfer() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(refused_transfer());
    to_server.push(framed(allowed));
    EXPECT_EQ(next_event(), received(7, allowed));
    EXPECT_FALSE(client.session->closed());
}

TEST_F(WebTransportServerTest, FramesUpTo1MiBAreReadLargerOnesEndTheSession) {
    auto client = connect(3, {ConnectionPermission::Clipboard});
    // A clipboard text whose encoded event is exactly 1 MiB.
    const auto overhead = to_cbor_bytes(ClientEvent{ClientEvent::WriteClipboard{{std::string(70000, 'x')}}}).size() - 70000;
    // The overhead can be measured on a short text because CBOR writes any text length from 65536
    // up to 2^32 - 1 with the same five-byte header. 70000 and the length needed here both lie in
    // that range, so the encoded event comes out at exactly 1048576 bytes.
    const ClientEvent largest{ClientEvent::WriteClipboard{{std::string(max_message_size - overhead, 'x')}}};
    ASSERT_EQ(to_cbor_bytes(largest).size(), max_message_size);
    client.control.to_server->push(framed(largest));
    EXPECT_EQ(next_event(), received(3, largest));

    // Only the length is sent, no payload: 1048577 has to be refused from the prefix alone,
    // without waiting for or storing the message.
    const auto prefix = length_prefix_le(max_message_size + 1);
    client.control.to_server->push({prefix.begin(), prefix.end()});
    EXPECT_EQ(next_event(), disconnected(3));
    EXPECT_THAT(log(), HasSubstr("[INFO] Client with id 3 disconnected with error: Message size 1048577 exceeds maximum "
                                 "1048576\n"));
}

TEST_F(WebTransportServerTest, ControlStreamEndingMidFrameDisconnectsWithoutError) {
    auto client = connect(4);
    const auto prefix = length_prefix_le(10);
    // Announces ten bytes, of which three follow before the stream ends.
    client.control.to_server->push({prefix.begin(), prefix.end()});
    client.control.to_server->push({1, 2, 3});
    client.control.to_server->finish();
    EXPECT_EQ(next_event(), disconnected(4));
    // The line break right after "disconnected" matters: a disconnect logged with an error goes on
    // with its text there and would not match.
    EXPECT_THAT(log(), HasSubstr("[INFO] Client with id 4 disconnected\n"));
}

// The server with a control message deadline short enough to wait for.
class WebTransportServerFrameDeadlineTest : public WebTransportServerTest {
protected:
    // The pauses of 500 ms in the test are longer than this limit, and the gaps of 50 ms between
    // trickled bytes are shorter.
    WebTransportServerFrameDeadlineTest() : WebTransportServerTest({.frame = 300ms}) {}
};

TEST_F(WebTransportServerFrameDeadlineTest, FrameTrickledPastTheDeadlineEndsTheSessionPausesBetweenFramesDoNot) {
    auto slow = connect(1);
    auto trickling = connect(2);
    const ClientEvent event{ClientEvent::CtrlAltDel{}};

    // Whole frames with pauses longer than the deadline, one of them after half a length.
    const auto whole = framed(event);
    slow.control.to_server->push(whole);
    EXPECT_EQ(next_event(), received(1, event));
    std::this_thread::sleep_for(500ms);
    // The deadline does not cover an unfinished length: half the prefix waits 500 ms against a
    // limit of 300 ms, and the frame is still accepted.
    slow.control.to_server->push({whole.begin(), whole.begin() + 2});
    std::this_thread::sleep_for(500ms);
    slow.control.to_server->push({whole.begin() + 2, whole.end()});
    EXPECT_EQ(next_event(), received(1, event));

    // A 1 MiB frame announced, then a byte every 50 ms.
    const auto prefix = length_prefix_le(max_message_size);
    // At a byte every 50 ms this frame would take more than 14 hours. The steady arrival of bytes
    // must not extend the deadline, which ends the session after about six of them.
    trickling.control.to_server->push({prefix.begin(), prefix.end()});
    for (auto deadline = std::chrono::steady_clock::now() + time_bound;
         !trickling.session->closed() && std::chrono::steady_clock::now() < deadline;) {
        trickling.control.to_server->push({0});
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(trickling.session->wait_for_close(), (CloseRecord{0, "Control message timed out"}));
    EXPECT_EQ(next_event(), disconnected(2));
    EXPECT_THAT(log(), HasSubstr("[WARN] Client with id 2 did not complete a control message in time\n"));

    // The other client's deadline is its own: its session is still open and its next frame is
    // forwarded.
    EXPECT_FALSE(slow.session->closed());
    slow.control.to_server->push(whole);
    EXPECT_EQ(next_event(), received(1, event));
}

// An event with a client id goes to that client, and one without an id goes to everyone. Video
// frames ignore the id: frame 5 is addressed to client 2 and reaches both. The empty video frame
// reaches neither, and the event for the unknown id 99 is dropped without an error.
TEST_F(WebTransportServerTest, RoutesDesktopEventsByClientIdExceptVideoFrames) {
    auto a = connect(1);
    auto b = connect(2);
    const DesktopEvent cursor{DesktopEvent::CursorPosition{10, 20, true}};
    const DesktopEvent clipboard{DesktopEvent::Clipboard{"to all"}};
    const EncoderSettings settings{Codec::H264, ColorSpace::Yuv420, Preset::Fast, 1000};
    const DesktopEvent codec{DesktopEvent::CodecChange{settings.to_codec_string()}};

    run(server_->send_desktop_event(1, std::make_shared<const DesktopEvent>(cursor)));
    run(server_->send_desktop_event(99, std::make_shared<const DesktopEvent>(DesktopEvent{DesktopEvent::Clipboard{"nobody"}})));
    run(server_->send_desktop_event(1, std::make_shared<const DesktopEvent>(DesktopEvent{DesktopEvent::VideoFrame{{}, true}})));
    run(server_->send_desktop_event(2, video(5)));
    run(server_->handle_encoder_settings_changed(settings));
    // Sent last and to everyone, so once it has arrived, any event wrongly routed earlier would
    // stand before it and break the exact comparison below.
    run(server_->send_desktop_event(std::nullopt, std::make_shared<const DesktopEvent>(clipboard)));

    EXPECT_EQ(decoded(a.control.from_server->wait_for_frames(4)), (std::vector<DesktopEvent>{cursor, *video(5), codec, clipboard}));
    EXPECT_EQ(decoded(b.control.from_server->wait_for_frames(3)), (std::vector<DesktopEvent>{*video(5), codec, clipboard}));
    EXPECT_FALSE(events_->try_receive()) << "both clients stay connected";
}

// While the session task waits for room in the service's queue, its wait for outgoing
// messages is abandoned; a message queued meanwhile must still go out afterwards.
TEST_F(WebTransportServerTest, MessageQueuedWhileTheTaskWaitsForTheServiceIsStillSent) {
    auto client = connect(1);
    // Id 999 belongs to no client, which tells these events from real ones. The filler is made
    // anew after each successful send, so every attempt offers a whole event whatever try_send did
    // with the last one.
    Event filler = disconnected(999);
    while (events_->try_send(filler)) filler = disconnected(999);
    const ClientEvent allowed{ClientEvent::CtrlAltDel{}};
    client.control.to_server->push(framed(allowed));
    // Gives the task the chance to be waiting for room; passes either way.
    std::this_thread::sleep_for(50ms);
    const DesktopEvent cursor{DesktopEvent::CursorPosition{10, 20, true}};
    run(server_->send_desktop_event(1, std::make_shared<const DesktopEvent>(cursor)));

    // The 32 fillers are the full capacity of the channel. The client's event can only come after
    // them, since there was no room for it earlier.
    for (int drained = 0; drained < 32; ++drained) EXPECT_EQ(next_event(), disconnected(999));
    EXPECT_EQ(next_event(), received(1, allowed));
    EXPECT_EQ(decoded(client.control.from_server->wait_for_frames(1)), std::vector<DesktopEvent>{cursor});
}

TEST_F(WebTransportServerTest, StalledClientIsDroppedOnceItsQueueIsFullWhileOthersKeepReceiving) {
    auto stalled = connect(1);
    auto healthy = connect(2);
    stalled.control.from_server->stall();

    // Frame 0 is held in the stalled client's write; frames 1..128 fill its queue; frame
    // 129 finds it full and drops the client.
    for (std::uint16_t n = 0; n <= 130; ++n) {
        run(server_->send_desktop_event(std::nullopt, video(n)));
        if (n == 0) {
            // Frame 0 has to be out of the queue and in the held write before the next one is
            // sent. Otherwise it would take up one of the 128 places and the client would be
            // dropped a frame early.
            ASSERT_TRUE(stalled.control.from_server->wait_for_held_write());
        }
        // Waiting for each frame keeps the healthy client's queue from filling up, so only the
        // stalled one can be dropped.
        ASSERT_EQ(healthy.control.from_server->wait_for_frames(n + 1u).size(), n + 1u);
    }
    // The stalled client has been dropped by now, but its held write has not ended, so its
    // disconnect is not reported yet.
    EXPECT_FALSE(events_->try_receive());

    // The dropped client still gets what was queued for it, then ends normally.
    stalled.control.from_server->release();
    EXPECT_EQ(next_event(), disconnected(1));
    std::vector<DesktopEvent> expected;
    // 129 frames in all: the one held in the write and the 128 in the queue. Frames 129 and 130
    // were never queued for this client.
    for (std::uint16_t n = 0; n <= 128; ++n) expected.push_back(*video(n));
    EXPECT_EQ(decoded(stalled.control.from_server->frames()), expected);
    EXPECT_THAT(log(), HasSubstr("[INFO] Client with id 1 disconnected\n"));
    EXPECT_NE(stalled.session->closed(), (CloseRecord{0, "Client fell behind"}));
    EXPECT_FALSE(events_->try_receive()) << "the healthy client stays";
}

TEST_F(WebTransportServerTest, DroppedClientThatNeverReadsAgainIsClosedAfterTheGrace) {
    auto stalled = connect(1);
    stalled.control.from_server->stall();
    // Stops at 129, the frame that finds the queue full. The write is never released here, so the
    // queue cannot drain and only the grace period can end the session.
    for (std::uint16_t n = 0; n <= 129; ++n) {
        run(server_->send_desktop_event(std::nullopt, video(n)));
        if (n == 0) {
            ASSERT_TRUE(stalled.control.from_server->wait_for_held_write());
        }
    }
    // next_event() waits at most time_bound for the disconnect, which comes only after the grace.
    // A longer grace would make this test fail whatever the server did.
    static_assert(WebTransportServer::dropped_client_grace < testing::time_bound);
    EXPECT_EQ(next_event(), disconnected(1));
    EXPECT_EQ(stalled.session->closed(), (testing::CloseRecord{0, "Client fell behind"}));
}

TEST_F(WebTransportServerTest, DisconnectPeerClosesTheSessionAndReturnsAfterClientDisconnected) {
    auto leaving = connect(1);
    auto staying = connect(2);
    run(server_->disconnect_peer(1));
    // Uses try_receive(), which does not wait, because the event has to be in the channel by the
    // time disconnect_peer returns.
    EXPECT_EQ(events_->try_receive(), disconnected(1)) << "sent before disconnect_peer returned";
    EXPECT_EQ(leaving.session->closed(), (CloseRecord{0, "Session closed"}));
    EXPECT_THAT(log(), HasSubstr("[INFO] Client with id 1 disconnected"));

    // A client already gone and an id never seen are both accepted quietly: no error, no second
    // event, and no effect on the other client.
    run(server_->disconnect_peer(1));
    run(server_->disconnect_peer(42));
    EXPECT_FALSE(events_->try_receive());
    EXPECT_FALSE(staying.session->closed());
    run(server_->send_desktop_event(2, video(1)));
    EXPECT_EQ(staying.control.from_server->wait_for_frames(1).size(), 1u);
}

TEST_F(WebTransportServerTest, StopClosesEverySessionThenEndsTheAcceptLoop) {
    auto a = connect(1);
    auto b = connect(2);
    run(server_->stop());
    // Read without waiting, so stop() must have closed the sessions before it returned.
    EXPECT_EQ(a.session->closed(), (CloseRecord{0, "Server shutting down"}));
    EXPECT_EQ(b.session->closed(), (CloseRecord{0, "Server shutting down"}));
    ASSERT_TRUE(server_thread_.start_returned());
    // The endpoint is shut down with the same code and reason as the sessions.
    EXPECT_EQ(endpoint_->wait_for_shutdown(), (CloseRecord{0, "Server shutting down"}));

    std::set<std::uint64_t> gone;
    while (auto event = events_->try_receive()) gone.insert(std::get<Event::ClientDisconnected>(event->value).client_id);
    EXPECT_EQ(gone, (std::set<std::uint64_t>{1, 2}));

    // The order in the log has to match the order of the shutdown: it is announced, the clients
    // disconnect, and only then is the server reported as stopped.
    const std::string text = log();
    const auto stopping = text.find("[INFO] WebTransport server stopping\n");
    const auto stopped = text.find("[INFO] WebTransport server stopped\n");
    ASSERT_NE(stopping, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(stopping, text.find("Client with id 1 disconnected"));
    EXPECT_LT(text.find("Client with id 2 disconnected"), stopped);
}

// Three clients meet the full queue in different ways: one idle, one with an event that has no
// room, and one left for stop() to close. Each call goes through run(), so one that blocked on the
// queue would fail at the time limit instead of hanging the test.
TEST_F(WebTransportServerTest, FullServiceQueueBlocksNeitherDisconnectPeerNorStop) {
    auto quiet = connect(1);
    auto talking = connect(2);
    auto last = connect(3);
    // The service is busy inside disconnect_peer/stop and drains nothing meanwhile.
    Event filler = disconnected(999);
    while (events_->try_send(filler)) filler = disconnected(999);
    talking.control.to_server->push(framed(ClientEvent{ClientEvent::CtrlAltDel{}}));
    // Gives client 2's task the chance to be waiting for room; passes either way.
    std::this_thread::sleep_for(50ms);

    run(server_->disconnect_peer(1));
    run(server_->disconnect_peer(2));
    run(server_->stop());
    EXPECT_TRUE(server_thread_.start_returned());

    // Once the service drains its queue, every client's ClientDisconnected arrives.
    std::set<std::uint64_t> gone;
    // At most 36 events can come: the 32 fillers, client 2's own event and three disconnects. The
    // bound ends the loop even if a disconnect is lost.
    for (int taken = 0; taken < 32 + 4 && gone.size() < 3; ++taken) {
        auto event = next_event();
        if (auto* d = std::get_if<Event::ClientDisconnected>(&event.value); d && d->client_id != 999) gone.insert(d->client_id);
    }
    EXPECT_EQ(gone, (std::set<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(quiet.session->closed(), (CloseRecord{0, "Session closed"}));
    EXPECT_EQ(last.session->closed(), (CloseRecord{0, "Server shutting down"}));
}

}  // namespace
}  // namespace tarnwick
