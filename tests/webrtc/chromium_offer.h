#pragma once

// What Chromium offers for receive-only video and data channels, cut to one H.264 entry,
// for the WebRTC server's tests and benchmarks.

#include <regex>
#include <string>

namespace tarnwick::testing {

inline constexpr const char* fingerprint =
    "sha-256 3C:4A:AA:DE:51:1B:7A:0C:6F:0A:E6:26:33:2B:49:33:39:83:45:0A:52:1C:6C:2B:D0:4D:8B:5E:3E:1A:9F:21";

inline std::string chromium_offer() {
    const std::string transport = std::string("a=ice-ufrag:Xq3z\r\na=ice-pwd:gX2pD6cVq9LqS0mYbN8tK4wR\r\n") +
                                  "a=fingerprint:" + fingerprint + "\r\na=setup:actpass\r\n";
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "a=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 116 117\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n" + transport +
           "a=mid:0\r\n"
           "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
           "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
           "a=rtpmap:116 H264/90000\r\na=rtcp-fb:116 nack\r\na=rtcp-fb:116 nack pli\r\n"
           "a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
           "a=rtpmap:117 rtx/90000\r\na=fmtp:117 apt=116\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + transport +
           "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

// The same with Chromium's host candidate under an mDNS name, as Chromium sends it.
inline std::string chromium_offer_with_named_candidate() {
    return std::regex_replace(chromium_offer(), std::regex("a=mid:0\r\n"),
                              "a=mid:0\r\na=candidate:3061436318 1 udp 2113937151 "
                              "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.local 54400 typ host generation 0\r\n");
}

}  // namespace tarnwick::testing
