/*
 * Feeds hand-written session descriptions to the SDP functions and compares what comes back as
 * text. choose_video gets browser offers and must pick a payload type or name the reason for
 * refusing; shape_answer gets the media stack's answer and must rewrite it for one payload type,
 * profile and address. Many refusal cases change one part of a good description, so that the
 * expected error can be traced to that part.
 */
#include "webrtc/sdp.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::webrtc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The shape of Chromium's offer for a receive-only video and data channels: H.264 in
// both packetization modes and four profiles, each with RTX, and transport-wide
// congestion control.
std::string chromium_offer(const std::string& video_formats = "102 104 108 116 41 103",
                           const std::string& extra_video_lines = "") {
    // video_formats changes only the list in the media line; the rtpmap and fmtp lines below stay,
    // even for formats no longer listed. Extra lines land just before m=application and therefore
    // belong to the video section, and each must bring its own CRLF.
    return "v=0\r\n"
           "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE 0 1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF " + video_formats + "\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:0\r\n"
           "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
           "a=recvonly\r\n"
           "a=rtpmap:102 H264/90000\r\n"
           "a=rtcp-fb:102 nack pli\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
           "a=rtpmap:103 rtx/90000\r\n"
           "a=fmtp:103 apt=102\r\n"
           "a=rtpmap:104 H264/90000\r\n"
           "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
           "a=rtpmap:108 H264/90000\r\n"
           "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "a=rtpmap:116 H264/90000\r\n"
           "a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
           "a=rtpmap:41 H264/90000\r\n"
           "a=fmtp:41 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f\r\n" +
           extra_video_lines +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:1\r\n"
           "a=sctp-port:5000\r\n"
           "a=max-message-size:262144\r\n";
}

// The wanted profile and the offered one need not be equal strings: 4d0028 is answered on 116,
// which offers 4d001f. They share the profile bytes 4d00 and differ in the level byte, 28 against
// 1f, so a differing level must not rule an entry out.
TEST(ChooseVideo, PicksTheEntryTheAnswerCanSendOn) {
    struct Case {
        std::string name;
        std::string offer;
        std::string profile_level_id;
        unsigned payload_type;
    };
    // Written with a space after the semicolon and in capitals, so a plain string comparison with
    // f40028 or a split at the bare semicolon would miss it.
    const std::string high444_above_96 =
        "a=rtpmap:120 H264/90000\r\n"
        "a=fmtp:120 packetization-mode=1; profile-level-id=F4001F\r\n";
    // The High 4:4:4 cases differ in what the offer lists: by default that profile has only
    // payload type 41, which is below 96, so 116 is expected; with 120 added, the exact profile is
    // available and wins over Main.
    const std::vector<Case> cases{
        {"Main wanted, Main offered", chromium_offer(), "4d0028", 116},
        // 4:2:2 is never offered; Main's entry decodes it.
        {"High 4:2:2 falls back to Main", chromium_offer(), "7a0028", 116},
        // Chromium's own High 4:4:4 entry has a payload type the payloader refuses.
        {"High 4:4:4 below 96 falls back to Main", chromium_offer(), "f40028", 116},
        {"High 4:4:4 at 96 or above, spacing and case aside", chromium_offer("102 116 41 120", high444_above_96),
         "f40028", 120},
        {"LF line endings", [] {
             // Dropping the carriage returns leaves the same lines with bare LF endings, and the
             // choice must stay the same.
             auto offer = chromium_offer();
             std::string lf;
             for (char c : offer) if (c != '\r') lf += c;
             return lf;
         }(), "4d0028", 116},
    };
    for (const auto& c : cases) {
        auto chosen = choose_video(c.offer, c.profile_level_id);
        ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
        EXPECT_EQ(chosen->payload_type, c.payload_type) << c.name;
        // The id comes from the a=extmap:4 line, which every offer here contains.
        EXPECT_EQ(chosen->transport_cc_id, 4u) << c.name;
    }
}

TEST(ChooseVideo, RefusesOffersItCannotAnswer) {
    // Returns the text unchanged when the line is absent. A case built that way would then hold a
    // good offer and fail the test, so a stale search string does not go unnoticed.
    const auto without = [](std::string text, const std::string& line) {
        const auto at = text.find(line);
        return at == std::string::npos ? text : text.erase(at, line.size());
    };
    const std::string offer = chromium_offer();
    // Reused in the short offers below, so that they have a valid data channel section and can be
    // refused only for their video.
    const std::string application = offer.substr(offer.find("m=application"));
    // Here the packetization mode is usable and the profile is not; mode0_main below is the
    // reverse. Both must end in the same error, which shows that an entry has to satisfy both
    // conditions.
    const std::string baseline_only =
        "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n" + application;
    const std::string vp8_only =
        "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n" + application;
    const std::string mode0_main =
        "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 116\r\na=rtpmap:116 H264/90000\r\n"
        "a=fmtp:116 packetization-mode=0;profile-level-id=4d001f\r\n" + application;
    struct Case {
        std::string name;
        std::string offer;
        std::string error;
    };
    const std::vector<Case> cases{
        {"not SDP", "{\"type\":\"offer\"}", "Not an SDP offer: it does not begin with v=0"},
        {"empty", "", "Not an SDP offer: it does not begin with v=0"},
        {"garbage line", "v=0\r\nthis is no sdp\r\n", "Not an SDP offer: line 2 is not of the form <letter>=<value>"},
        {"megabytes", chromium_offer() + std::string(3 * 1024 * 1024, 'a'), "SDP offer too large"},
        {"no video", "v=0\r\n" + application, "SDP offer has no video section"},
        {"no data channel", offer.substr(0, offer.find("m=application")), "SDP offer has no data channel section"},
        {"no H.264", vp8_only, "SDP offer has no H.264 video"},
        {"only Constrained Baseline", baseline_only, "SDP offer has no usable H.264 format"},
        {"Main only in mode 0", mode0_main, "SDP offer has no usable H.264 format"},
        {"truncated media line", without(offer, " 102 104 108 116 41 103"), "Invalid SDP media line"},
    };
    for (const auto& c : cases) {
        auto chosen = choose_video(c.offer, "4d0028");
        ASSERT_FALSE(chosen) << c.name;
        // A substring is enough, so the message may carry further detail around the reason.
        EXPECT_THAT(chosen.error().to_string(), HasSubstr(c.error)) << c.name;
    }
}

// What webrtcbin answers to such an offer: H.264 without profile-level-id, and host
// candidates of every kind it gathered.
const std::string stack_answer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 116 117\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=sendonly\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:116 H264/90000\r\n"
    "a=rtcp-fb:116 nack pli\r\n"
    "a=fmtp:116 packetization-mode=1;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:117 rtx/90000\r\n"
    "a=fmtp:117 apt=116\r\n"
    "a=candidate:1 1 UDP 2015363327 10.0.0.7 30017 typ host\r\n"
    "a=candidate:2 1 TCP 1015021823 10.0.0.7 9 typ host tcptype active\r\n"
    "a=candidate:3 1 UDP 2015363583 fd00::2 30018 typ host\r\n"
    "a=candidate:4 1 UDP 1679819007 198.51.100.9 30019 typ srflx raddr 10.0.0.7 rport 30017\r\n"
    "a=end-of-candidates\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n";

TEST(ShapeAnswer, FixesTheProfileAndKeepsOnlyUdpIpv4HostCandidatesAtTheOverlayAddress) {
    auto shaped = shape_answer(stack_answer, 116, "7a0028", "203.0.113.5");
    ASSERT_TRUE(shaped) << shaped.error();
    // The line breaks on both sides pin the whole line, so a leftover parameter at its end would
    // fail the match.
    EXPECT_THAT(*shaped, HasSubstr("\r\na=fmtp:116 packetization-mode=1;profile-level-id=7a0028\r\n"));
    EXPECT_THAT(*shaped, HasSubstr("\r\na=fmtp:117 apt=116\r\n"));
    EXPECT_THAT(*shaped, Not(HasSubstr("level-asymmetry-allowed")));
    EXPECT_THAT(*shaped, HasSubstr("\r\na=candidate:1 1 UDP 2015363327 203.0.113.5 30017 typ host\r\n"));
    // The old address must vanish everywhere, including the raddr field of the srflx candidate,
    // which goes with its line.
    for (const char* gone : {"TCP", "fd00::2", "srflx", "10.0.0.7"}) EXPECT_THAT(*shaped, Not(HasSubstr(gone))) << gone;
    // The end marker has to stay the last line of the video section even though candidates before
    // it were removed.
    EXPECT_THAT(*shaped, HasSubstr("a=end-of-candidates\r\nm=application"));
}

TEST(ShapeAnswer, AddsAMissingFormatLineAfterItsRtpmap) {
    std::string answer = stack_answer;
    const std::string fmtp = "a=fmtp:116 packetization-mode=1;level-asymmetry-allowed=1\r\n";
    // The text must match stack_answer exactly: if find fails, erase throws std::out_of_range and
    // the test stops here.
    answer.erase(answer.find(fmtp), fmtp.size());
    auto shaped = shape_answer(answer, 116, "4d0028", "203.0.113.5");
    ASSERT_TRUE(shaped) << shaped.error();
    // Both lines are matched as one string, which fixes the position of the new line as well as
    // its content.
    EXPECT_THAT(*shaped, HasSubstr("a=rtpmap:116 H264/90000\r\na=fmtp:116 packetization-mode=1;profile-level-id=4d0028\r\n"));
}

TEST(ShapeAnswer, RefusesAnswersThatCannotWork) {
    // The searched text must occur, since replace throws std::out_of_range otherwise. A case can
    // therefore not pass on to the test with an unchanged answer.
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        std::string name;
        std::string answer;
        std::string error;
    };
    // Three of the cases leave 116 in the answer but unusable: the direction sends nothing, port 0
    // rejects the section, or 117, the retransmission format, comes first. The last case removes
    // the one usable candidate and leaves the TCP, IPv6 and srflx ones, which must not count.
    const std::vector<Case> cases{
        // What 1.22 answers when no transceiver matched.
        {"inactive video", replaced(stack_answer, "a=sendonly", "a=inactive"), "does not send H.264 on payload type 116"},
        {"rejected video", replaced(stack_answer, "m=video 9", "m=video 0"), "does not send H.264 on payload type 116"},
        {"another format first", replaced(stack_answer, "SAVPF 116 117", "SAVPF 117 116"),
         "does not send H.264 on payload type 116"},
        {"no usable candidate",
         replaced(stack_answer, "a=candidate:1 1 UDP 2015363327 10.0.0.7 30017 typ host\r\n", ""),
         "No ICE candidate could be gathered"},
    };
    for (const auto& c : cases) {
        auto shaped = shape_answer(c.answer, 116, "4d0028", "203.0.113.5");
        ASSERT_FALSE(shaped) << c.name;
        EXPECT_THAT(shaped.error().to_string(), HasSubstr(c.error)) << c.name;
    }
}

TEST(Ipv4Address, AcceptsOnlyDottedQuads) {
    for (const char* good : {"203.0.113.5", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(is_ipv4_address(good)) << good;
    // The refused forms include too few and too many parts, a part above 255, a sign, a part of
    // four digits and a leading space, which lenient number parsing could let through.
    for (const char* bad : {"", "203.0.113", "203.0.113.256", "203.0.113.5.1", "fd00::2", "host.example", "1.2.3.-4",
                            "1.2.3.0004", " 1.2.3.4"}) {
        EXPECT_FALSE(is_ipv4_address(bad)) << bad;
    }
}

// Candidates 1 and 4 carry names in the address field and go; 2 and 3 carry literal IPv4 and IPv6
// addresses and stay. The comparison covers the whole text, so the order and the other lines,
// a=end-of-candidates among them, must survive untouched.
TEST(WithoutNamedCandidates, DropsOnlyCandidatesThatNameAHost) {
    const std::string offer =
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 116\r\na=mid:0\r\n"
        "a=candidate:1 1 udp 2113937151 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.local 54400 typ host generation 0\r\n"
        "a=candidate:2 1 udp 2113939711 192.0.2.7 54401 typ host\r\n"
        "a=candidate:3 1 udp 2113939711 2001:db8::7 54402 typ host\r\n"
        "a=candidate:4 1 tcp 1518280447 host.example 9 typ host tcptype active\r\n"
        "a=end-of-candidates\r\na=sctp-port:5000\r\n";
    EXPECT_EQ(without_named_candidates(offer),
              "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 116\r\na=mid:0\r\n"
              "a=candidate:2 1 udp 2113939711 192.0.2.7 54401 typ host\r\n"
              "a=candidate:3 1 udp 2113939711 2001:db8::7 54402 typ host\r\n"
              "a=end-of-candidates\r\na=sctp-port:5000\r\n");
}

}  // namespace
}  // namespace tarnwick::webrtc
