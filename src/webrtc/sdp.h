#pragma once

// The browser's SDP offer and our answer, as text: what the answer is built on and how
// the stack's answer is shaped before it leaves. Pure functions, no WebRTC stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::webrtc {

// Far above any browser's offer (a few kilobytes); the start request is refused before
// anything is parsed when its offer is larger.
inline constexpr std::size_t max_offer_size = 64 * 1024;

inline constexpr std::string_view transport_cc_uri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The offer's H.264 entry that the answer sends on, and what the answer must echo.
struct OfferedVideo {
    unsigned payload_type = 0;
    // The offer's id for the transport-wide congestion control header extension.
    std::optional<unsigned> transport_cc_id;
    friend bool operator==(const OfferedVideo&, const OfferedVideo&) = default;
};

// Checks that `offer` is an SDP offer with a video section, a data channel section and
// an H.264 entry we can answer for `profile_level_id` (six hex digits), and picks that
// entry: packetization mode 1, payload type 96 or above (the payloader refuses lower
// ones), the wanted profile if offered, else Main, which browsers decode whatever the
// answer's profile-level-id says.
Result<OfferedVideo> choose_video(std::string_view offer, std::string_view profile_level_id);

// The offer without its candidates that name a host rather than an address (browsers
// hide their own addresses behind mDNS names such as "<uuid>.local"). GStreamer 1.22
// resolves such a name with a task that holds the ICE agent and whose result is
// delivered to a main context that nothing runs, so every agent given one lived on after
// its connection, with its thread and a descriptor. Without those candidates the browser
// is still found: its first check makes it a peer-reflexive candidate.
std::string without_named_candidates(std::string_view offer);

// True for a dotted-quad IPv4 address.
bool is_ipv4_address(std::string_view text);

// The answer as the browser gets it, from the stack's answer: the chosen entry's format
// parameters exactly "packetization-mode=1;profile-level-id=<profile_level_id>", and
// only UDP IPv4 host candidates, each carrying `overlay_address`. Fails when the answer
// does not send that entry or no candidate is left.
Result<std::string> shape_answer(std::string_view answer, unsigned payload_type, std::string_view profile_level_id,
                                 std::string_view overlay_address);

}  // namespace tarnwick::webrtc
