// The WebRTC server with the real stack but no browser: what add_peer refuses, the
// answer it gives to a Chromium-shaped offer, and how peers that never connected end.
#include "webrtc/webrtc_server.h"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../webtransport/server_thread.h"
#include "chromium_offer.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The smallest request the tests need. The default overlay address is the one the answer's
// candidate is later searched for, and Control is the permission the reply must give back.
ConnectionRequest webrtc_request(std::string sdp, std::string overlay = "127.0.0.1") {
    ConnectionRequest request;
    request.protocol.value = ConnectionRequestProtocol::WebRTC{std::move(sdp)};
    request.settings.overlay_address = std::move(overlay);
    request.settings.username = "ann";
    request.settings.permissions = {ConnectionPermission::Control};
    return request;
}

// The thread is declared first because the server and the event channel are built on its executor;
// members are destroyed in reverse order, so it also outlives them.
class WebRTCServerTest : public ::testing::Test {
protected:
    void SetUp() override { thread.start(server, events); }
    // Also runs after the test that has already stopped the server itself.
    void TearDown() override { thread.stop(server); }

    // Runs the server's coroutine on its own thread and hands the result back, so the tests read
    // as plain sequential code.
    Result<ConnectionReply> add_peer(std::uint64_t id, const ConnectionRequest& request) {
        return thread.run(server.add_peer(id, request));
    }
    std::optional<RemoteDesktopServerEvent> next_event() { return thread.run(events->receive()); }
    // Waits a little: nothing may arrive.
    std::optional<RemoteDesktopServerEvent> late_event() {
        // The pause gives a wrongly sent event time to arrive; try_receive alone would return
        // before it and prove nothing.
        std::this_thread::sleep_for(300ms);
        return events->try_receive();
    }

    testing::ServerThread thread{10s};
    WebRTCServer server{thread.executor()};
    std::shared_ptr<ServerEventChannel> events =
        std::make_shared<ServerEventChannel>(thread.executor(), ServerEventChannel::unbounded);
};

TEST_F(WebRTCServerTest, RefusesRequestsItCannotServeAndRegistersNothing) {
    // The SDP is irrelevant here, since the protocol is replaced on the next line.
    ConnectionRequest webtransport = webrtc_request("");
    webtransport.protocol.value = ConnectionRequestProtocol::WebTransport{};
    const struct {
        const char* name;
        ConnectionRequest request;
        const char* error;
    } cases[] = {
        {"WebTransport request", webtransport, "Unsupported request for WebRTCServer"},
        {"overlay address not IPv4", webrtc_request(testing::chromium_offer(), "agent.example"),
         "The overlay address is not an IPv4 address: agent.example"},
        {"offer without H.264", webrtc_request(std::regex_replace(testing::chromium_offer(), std::regex("H264"), "VP8")),
         "SDP offer has no H.264 video"},
        {"not SDP", webrtc_request("hello"), "Not an SDP offer"},
    };
    for (const auto& c : cases) {
        auto reply = add_peer(3, c.request);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_THAT(reply.error().to_string(), HasSubstr(c.error)) << c.name;
    }
    // Ending a registered peer reports ClientDisconnected, so silence after this call shows that
    // none of the refused requests left an entry under id 3.
    thread.run(server.disconnect_peer(3));
    EXPECT_FALSE(late_event()) << "nothing was registered under the id";
}

TEST_F(WebRTCServerTest, AnOfferWhenEveryIcePortIsTakenIsRefusedWithTheReason) {
    // Whatever part of the range is free is taken here, as by a hundred connected peers.
    std::vector<boost::asio::ip::udp::socket> taken;
    boost::asio::io_context io;
    for (auto port = WebRTCServer::first_ice_port; port <= WebRTCServer::last_ice_port; ++port) {
        boost::asio::ip::udp::socket socket(io);
        boost::system::error_code ec;
        socket.open(boost::asio::ip::udp::v4(), ec);
        // A port that is already in use makes bind fail and needs no socket here: it is just as
        // unavailable to the server. Only the ports this test did bind are kept in the vector, and
        // they stay taken until it is cleared.
        if (!ec) socket.bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (!ec) taken.push_back(std::move(socket));
    }
    auto reply = add_peer(4, webrtc_request(testing::chromium_offer()));
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().to_string(),
                HasSubstr("No ICE candidate could be gathered: every UDP port the WebRTC server may use is taken"));
    thread.run(server.disconnect_peer(4));
    EXPECT_FALSE(late_event()) << "nothing was registered under the id";

    // Clearing the vector closes the sockets. The next offer must then succeed on the same server,
    // so the refusal may not have left it unable to serve.
    taken.clear();
    EXPECT_TRUE(add_peer(5, webrtc_request(testing::chromium_offer()))) << "a freed port serves the next offer";
}

// The process's threads and open descriptors.
std::pair<std::size_t, std::size_t> threads_and_descriptors() {
    // The default-constructed iterator is the end of the directory. Listing /proc/self/fd opens a
    // descriptor that is counted too, but it is there in both measurements and cancels out.
    const auto count = [](const char* dir) {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    };
    return {count("/proc/self/task"), count("/proc/self/fd")};
}

TEST_F(WebRTCServerTest, ClosedPeersWhoseOffersNamedHostsLeaveNoThreadOrDescriptor) {
    const std::string offer = testing::chromium_offer_with_named_candidate();
    // Makes sure the candidate was really inserted; otherwise the test would run without a named
    // host and pass for the wrong reason.
    ASSERT_NE(offer.find(".local"), std::string::npos);
    // A failed ASSERT leaves only this lambda, so the callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well. Waiting for the event keeps the next peer from starting before
    // this one has ended.
    const auto peer_session = [&](std::uint64_t id) {
        ASSERT_TRUE(add_peer(id, webrtc_request(offer)));
        thread.run(server.disconnect_peer(id));
        ASSERT_TRUE(next_event()) << "the peer ended";
    };
    // Three peers run before the first measurement, so that threads and descriptors created once
    // and then kept are not mistaken for leaks.
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_NO_FATAL_FAILURE(peer_session(id));
    std::this_thread::sleep_for(500ms);
    const auto before = threads_and_descriptors();
    for (std::uint64_t id = 4; id <= 13; ++id) ASSERT_NO_FATAL_FAILURE(peer_session(id));
    std::pair<std::size_t, std::size_t> after;
    // Polls for up to 50 times 100 ms, about 5 seconds, because threads may end a little after
    // their peer. One extra is tolerated; a leak of one per peer would add ten and exceed that.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        after = threads_and_descriptors();
        if (after.first <= before.first + 1 && after.second <= before.second + 1) break;
    }
    EXPECT_LE(after.first, before.first + 1) << "threads after ten more peers";
    EXPECT_LE(after.second, before.second + 1) << "descriptors after ten more peers";
}

TEST_F(WebRTCServerTest, AnswersWithAllCandidatesAndEndsAPeerExactlyOnce) {
    auto reply = add_peer(7, webrtc_request(testing::chromium_offer()));
    ASSERT_TRUE(reply) << reply.error();
    const auto& answer = std::get<ConnectionReply::WebRTC>(reply->data).sdp;
    // The level is the server's own: the offer says 4d001f for 116, the answer 4d0028.
    EXPECT_THAT(answer, HasSubstr("\r\na=fmtp:116 packetization-mode=1;profile-level-id=4d0028\r\n"));
    EXPECT_THAT(answer, HasSubstr("a=sendonly"));
    std::smatch candidate;
    // Case is ignored because the transport may be written udp or UDP. The group captures the port
    // for the range check below.
    ASSERT_TRUE(std::regex_search(answer, candidate,
                                  std::regex(R"(a=candidate:\S+ 1 UDP \d+ 127\.0\.0\.1 (\d+) typ host)",
                                             std::regex::icase)))
        << answer;
    const int port = std::stoi(candidate[1]);
    EXPECT_GE(port, WebRTCServer::first_ice_port);
    EXPECT_LE(port, WebRTCServer::last_ice_port);
    EXPECT_EQ(reply->permissions, PermissionSet{ConnectionPermission::Control});

    thread.run(server.disconnect_peer(7));
    const RemoteDesktopServerEvent disconnected{RemoteDesktopServerEvent::ClientDisconnected{7}};
    EXPECT_EQ(next_event(), disconnected);
    // The second call for the same id must stay without effect, as the peer has already been
    // reported.
    thread.run(server.disconnect_peer(7));
    EXPECT_FALSE(late_event()) << "one ClientDisconnected per connection";
}

TEST_F(WebRTCServerTest, StopEndsEveryPeerAndLaterRequestsAreRefused) {
    ASSERT_TRUE(add_peer(1, webrtc_request(testing::chromium_offer())));
    ASSERT_TRUE(add_peer(2, webrtc_request(testing::chromium_offer())));
    thread.run(server.stop());
    std::vector<std::uint64_t> ended;
    for (int i = 0; i < 2; ++i) {
        // Taken without waiting on purpose: both events must already be in the channel when stop
        // returns. Their order must also be 1, then 2.
        auto event = events->try_receive();
        ASSERT_TRUE(event) << "reported before stop returned";
        ended.push_back(std::get<RemoteDesktopServerEvent::ClientDisconnected>(event->value).client_id);
    }
    EXPECT_EQ(ended, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(thread.start_returned());
    // The thread still runs until TearDown, so the request reaches the stopped server and is
    // refused by it.
    auto late = add_peer(3, webrtc_request(testing::chromium_offer()));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "WebRTC server not started");
}

}  // namespace
}  // namespace tarnwick
