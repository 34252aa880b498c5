#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.h"
#include "crypto/private_key.h"
#include "crypto_test_support.h"
#include "scratch_dir.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "quic_test_client.h"
#include "server_thread.h"
#include "webtransport/quic_session_acceptor.h"
#include "h3/webtransport_error_code.h"
#include "webtransport/webtransport_server.h"

// The WebTransport server over the real QUIC endpoint on loopback; the test plays the
// browsers with the polling client, the server runs on an io_context thread.

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using webtransport::quictest::Bytes;
using webtransport::quictest::TestClient;
using webtransport::quictest::WebTransportTestClient;
using webtransport::quictest::run_all_until;
using ::testing::HasSubstr;
using Event = RemoteDesktopServerEvent;

constexpr std::chrono::milliseconds time_bound = 10s;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Event connected(std::uint64_t id) {
    return Event{Event::ClientConnected{Session{id, "user" + std::to_string(id)}}};
}
Event disconnected(std::uint64_t id) { return Event{Event::ClientDisconnected{id}}; }

// A video frame of `size` bytes that carries its number in its first two.
std::shared_ptr<const DesktopEvent> video(std::uint16_t n, std::size_t size) {
    std::vector<std::uint8_t> data(size, 0x5A);
    data[0] = static_cast<std::uint8_t>(n & 0xFF);
    data[1] = static_cast<std::uint8_t>(n >> 8);
    return std::make_shared<const DesktopEvent>(DesktopEvent{DesktopEvent::VideoFrame{std::move(data), n == 0}});
}

// The numbers of the video frames a client received, each checked against what was
// sent. Called inside the client's packet handling, so a mismatch is counted, not thrown.
struct FrameNumbers {
    std::size_t size;
    std::vector<std::uint16_t> seen;
    std::size_t mismatched = 0;

    WebTransportTestClient::FrameHandler handler() {
        return [this](std::span<const std::uint8_t> payload) {
            auto event = DesktopEvent::from_cbor_bytes(payload);
            const auto* frame = event ? std::get_if<DesktopEvent::VideoFrame>(&event->value) : nullptr;
            if (frame == nullptr || frame->data.size() != size) {
                ++mismatched;
                return;
            }
            const auto n = static_cast<std::uint16_t>(frame->data[0] | frame->data[1] << 8);
            if (*frame != std::get<DesktopEvent::VideoFrame>(video(n, size)->value)) ++mismatched;
            seen.push_back(n);
        };
    }
};

std::vector<std::uint16_t> first_numbers(std::size_t count) {
    std::vector<std::uint16_t> numbers(count);
    for (std::size_t n = 0; n < count; ++n) numbers[n] = static_cast<std::uint16_t>(n);
    return numbers;
}

class WebTransportQuicTest : public ::testing::Test {
protected:
    explicit WebTransportQuicTest(std::chrono::milliseconds setup_limit = WebTransportServer::setup_time_limit,
                                  quic::QuicEndpoint::Options quic_options = {}) {
        log_file_ = scratch_ / "server.log";
        if (!logging::install_file_logger(log_file_)) throw std::runtime_error("no log file");
        auto key = testkeys::ec_key("P-256");
        // Port 0: the endpoint tells the port it was given.
        auto factory = [this, inner = webtransport::quic_endpoint_factory(quic_options)](
                           asio::any_io_executor executor, std::shared_ptr<RotatingCertResolver> certificates,
                           std::uint16_t port) -> Result<std::unique_ptr<webtransport::TransportSessionAcceptor>> {
            auto acceptor = inner(std::move(executor), std::move(certificates), port);
            if (acceptor) address_.set_value((*acceptor)->local_address());
            return acceptor;
        };
        server_ = std::make_unique<WebTransportServer>(server_thread_.executor(), crypto::to_pkcs8(key.get()).value(), 0,
                                                       factory, std::make_shared<RefusingFileTransferHandler>(),
                                                       [this] { return now_.load(); },
                                                       WebTransportServer::Limits{.setup = setup_limit});
        server_thread_.start(*server_, events_);
        auto address = address_.get_future();
        if (address.wait_for(time_bound) != std::future_status::ready) throw std::runtime_error("server did not start");
        const std::string listening = address.get();
        const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
        server_endpoint_ = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    }

    ~WebTransportQuicTest() override { server_thread_.stop(*server_); }

    // Runs `task` on the server's thread and waits at most time_bound for it.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return server_thread_.run(std::move(task));
    }

    // The service's next event, driving `clients` meanwhile.
    Event next_event(std::initializer_list<TestClient*> clients) {
        std::optional<Event> event;
        run_all_until(clients, [&] { return (event = events_->try_receive()).has_value(); }, time_bound);
        if (!event) throw std::runtime_error("no event from the server");
        return std::move(*event);
    }

    std::string issue_token(std::uint64_t id, PermissionSet permissions = {ConnectionPermission::Control}) {
        ConnectionRequest request;
        request.protocol.value = ConnectionRequestProtocol::WebTransport{};
        request.settings.overlay_address = "127.0.0.1";
        request.settings.username = "user" + std::to_string(id);
        request.settings.permissions = permissions;
        auto reply = run(server_->add_peer(id, request));
        return std::get<ConnectionReply::WebTransport>(reply.value().data).token;
    }

    // A browser opens a session, presents `token` and opens its control stream.
    std::unique_ptr<WebTransportTestClient> present(const Bytes& token, TestClient::Options options = {}) {
        auto client = std::make_unique<WebTransportTestClient>(server_endpoint_, options);
        if (!client->open_session()) throw std::runtime_error("no WebTransport session");
        client->send_token(token);
        client->open_control();
        return client;
    }

    std::unique_ptr<WebTransportTestClient> connect(std::uint64_t id,
                                                    PermissionSet permissions = {ConnectionPermission::Control},
                                                    TestClient::Options options = {}) {
        auto client = present(bytes_of(issue_token(id, permissions)), options);
        EXPECT_EQ(next_event({&client->quic()}), connected(id));
        return client;
    }

    std::string log() const { return testkeys::read_file(log_file_); }

    testing::ServerThread server_thread_{time_bound};
    std::shared_ptr<ServerEventChannel> events_ = std::make_shared<ServerEventChannel>(server_thread_.executor(), 32);
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point(1000h)};
    test::ScratchDir scratch_;
    std::filesystem::path log_file_;
    std::promise<std::string> address_;
    asio::ip::udp::endpoint server_endpoint_;
    std::unique_ptr<WebTransportServer> server_;
};

// The server with a set-up deadline short enough to wait for.
class WebTransportQuicSetUpDeadlineTest : public WebTransportQuicTest {
protected:
    WebTransportQuicSetUpDeadlineTest() : WebTransportQuicTest(300ms) {}
};

// The client's connection stays alive (it answers the server's packets), so only the
// set-up deadline ends its session.
TEST_F(WebTransportQuicSetUpDeadlineTest, SessionWithoutATokenIsClosedAfterTheDeadlineOthersStay) {
    // Set up before the other, so its deadline passed before the other's.
    auto in_time = connect(1);
    WebTransportTestClient silent(server_endpoint_);
    ASSERT_TRUE(silent.open_session());
    ASSERT_TRUE(run_all_until({&silent.quic(), &in_time->quic()},
                              [&] { return silent.close_capsule() && silent.connection_closed(); }, time_bound));
    EXPECT_EQ(*silent.close_capsule(), (h3::CloseSession{1000, "Session set-up timed out"}));
    EXPECT_EQ(silent.quic().close_error().error_code, h3::to_http3_error_code(1000));
    EXPECT_EQ(silent.quic().close_reason(), "Session set-up timed out");
    EXPECT_THAT(log(), HasSubstr("[WARN] WebTransport session set-up timed out\n"));
    EXPECT_FALSE(events_->try_receive());

    run(server_->send_desktop_event(1, video(1, 16)));
    ASSERT_TRUE(in_time->run_until([&] { return in_time->frames().size() == 1; }, time_bound));
    EXPECT_EQ(DesktopEvent::from_cbor_bytes(in_time->frames()[0]).value(), *video(1, 16));
    EXPECT_FALSE(in_time->close_capsule());
    EXPECT_FALSE(in_time->connection_closed());
}

// A small endpoint under attack by strangers: handshakes kept alive from one address,
// and Initials nobody answers from many.
class WebTransportQuicFloodTest : public WebTransportQuicTest {
protected:
    WebTransportQuicFloodTest() : WebTransportQuicTest(WebTransportServer::setup_time_limit, options()) {}

    static quic::QuicEndpoint::Options options() {
        quic::QuicEndpoint::Options options;
        options.max_connections = 24;
        options.max_strangers = 16;
        options.max_strangers_per_address = 4;
        options.retry_threshold = 8;
        return options;
    }
};

TEST_F(WebTransportQuicFloodTest, BrowsersWithTokensConnectWhileStrangersHoldWhatTheyCan) {
    constexpr std::size_t kept_alive = 20;
    constexpr std::size_t unanswered = 40;
    constexpr std::uint64_t browsers = 3;
    // Issued first: the endpoint has no certificate to present before the first token.
    std::vector<std::string> tokens;
    for (std::uint64_t id = 1; id <= browsers; ++id) tokens.push_back(issue_token(id));

    std::vector<std::unique_ptr<TestClient>> strangers;
    std::vector<TestClient*> handshaking;
    for (std::size_t i = 0; i < kept_alive; ++i) {
        strangers.push_back(std::make_unique<TestClient>(server_endpoint_, "h3"));
        handshaking.push_back(strangers.back().get());
    }
    // As many as the server lets complete; the others give up after a second.
    run_all_until(handshaking, [&] { return std::ranges::all_of(handshaking, &TestClient::handshake_completed); }, 1s);
    EXPECT_EQ(std::ranges::count_if(handshaking, &TestClient::handshake_completed), 4);

    for (std::uint64_t id = 1; id <= browsers; ++id) {
        SCOPED_TRACE(id);
        for (std::size_t i = 0; i < unanswered; ++i) {
            strangers.push_back(std::make_unique<TestClient>(
                server_endpoint_, TestClient::Options{.local_address = "127.0.0." + std::to_string(10 + i)}));
            strangers.back()->flush();
        }
        auto browser = present(bytes_of(tokens[id - 1]),
                               TestClient::Options{.local_address = "127.0.0." + std::to_string(1 + id)});
        ASSERT_EQ(next_event({&browser->quic()}), connected(id));
        run(server_->send_desktop_event(id, video(1, 16)));
        ASSERT_TRUE(browser->run_until([&] { return browser->frames().size() == 1; }, time_bound));
    }
}

TEST_F(WebTransportQuicTest, FramesOf1MiBAreReadLargerOnesEndTheSessionWithAnError) {
    auto client = connect(3, {ConnectionPermission::Clipboard});
    // A clipboard text whose encoded event is exactly 1 MiB.
    const auto overhead = to_cbor_bytes(ClientEvent{ClientEvent::WriteClipboard{{std::string(70000, 'x')}}}).size() - 70000;
    const ClientEvent largest{ClientEvent::WriteClipboard{{std::string(max_message_size - overhead, 'x')}}};
    const Bytes encoded = to_cbor_bytes(largest);
    ASSERT_EQ(encoded.size(), max_message_size);
    // Read in full and dropped as no event: the one after it still arrives.
    client->send_frame(Bytes(max_message_size, 0xFF));
    client->send_frame(encoded);
    const Event forwarded = next_event({&client->quic()});
    const auto* event = std::get_if<Event::ClientEventReceived>(&forwarded.value);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->client_id, 3u);
    EXPECT_EQ(event->event, largest);

    const auto prefix = length_prefix_le(max_message_size + 1);
    client->send_raw(Bytes(prefix.begin(), prefix.end()));
    EXPECT_EQ(next_event({&client->quic()}), disconnected(3));
    EXPECT_THAT(log(), HasSubstr("[INFO] Client with id 3 disconnected with error: Message size 1048577 exceeds "
                                 "maximum 1048576\n"));
}

TEST_F(WebTransportQuicTest, ClientThatStopsReadingIsDroppedWhileAnotherReceivesEveryFrame) {
    // Writes to the stalled client are held by its 64 KiB stream window and by the 1 MiB
    // the transport lets a writer leave unacknowledged, about twenty frames in all;
    // then its 128-entry queue fills and the next frame drops it.
    constexpr std::size_t frame_size = 64 << 10;
    constexpr std::size_t frames = 200;
    TestClient::Options small_window;
    small_window.max_stream_data_bidi_local = 64 << 10;
    auto stalled = connect(1, {ConnectionPermission::Control}, small_window);
    auto healthy = connect(2);
    FrameNumbers stalled_frames{frame_size, {}};
    FrameNumbers healthy_frames{frame_size, {}};
    stalled->set_frame_handler(stalled_frames.handler());
    healthy->set_frame_handler(healthy_frames.handler());
    stalled->pause_control();

    for (std::uint16_t n = 0; n < frames; ++n) {
        run(server_->send_desktop_event(std::nullopt, video(n, frame_size)));
        ASSERT_TRUE(run_all_until({&stalled->quic(), &healthy->quic()},
                                  [&] { return healthy_frames.seen.size() == n + 1u; }, time_bound))
            << "frame " << n;
    }
    EXPECT_EQ(healthy_frames.seen, first_numbers(frames));
    EXPECT_TRUE(stalled_frames.seen.empty());

    // Whatever the server still does with the dropped client, what it gets once it
    // reads again ends before the last frames: those were never queued for it.
    stalled->resume_control();
    run_all_until({&stalled->quic(), &healthy->quic()}, [&] { return stalled->connection_closed(); }, time_bound);
    EXPECT_LT(stalled_frames.seen.size(), frames);
    EXPECT_EQ(stalled_frames.seen, first_numbers(stalled_frames.seen.size()));
    EXPECT_EQ(stalled_frames.mismatched + healthy_frames.mismatched, 0u);

    EXPECT_FALSE(healthy->close_capsule());
    EXPECT_FALSE(healthy->connection_closed());
    while (auto event = events_->try_receive()) EXPECT_NE(*event, disconnected(2));
}

}  // namespace
}  // namespace tarnwick
