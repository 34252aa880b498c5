#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "h3/h3_error.h"

namespace tarnwick::h3 {

namespace setting_id {
inline constexpr std::uint64_t qpack_max_table_capacity = 0x01;
inline constexpr std::uint64_t max_field_section_size = 0x06;
inline constexpr std::uint64_t qpack_blocked_streams = 0x07;
inline constexpr std::uint64_t enable_connect_protocol = 0x08;
inline constexpr std::uint64_t h3_datagram = 0x33;
inline constexpr std::uint64_t enable_webtransport_draft02 = 0x2b603742;
inline constexpr std::uint64_t webtransport_max_sessions = 0xc671706a;
}  // namespace setting_id

struct Setting {
    std::uint64_t id;
    std::uint64_t value;
    friend bool operator==(const Setting&, const Setting&) = default;
};

// What we announce: extended CONNECT, HTTP datagrams and WebTransport (draft-02 and
// one session for the later drafts); no QPACK dynamic table. Browsers refuse
// WebTransport without the datagram and draft-02 settings.
std::span<const Setting> server_settings();

// The SETTINGS frame of server_settings().
std::vector<std::uint8_t> encode_settings_frame(std::span<const Setting> settings);

// The first bytes of our control stream: the stream type, then our SETTINGS frame.
std::vector<std::uint8_t> server_control_stream_preface();

// The peer's SETTINGS with the values we act upon; absent ones keep their defaults.
struct PeerSettings {
    std::uint64_t qpack_max_table_capacity = 0;
    std::uint64_t qpack_blocked_streams = 0;
    std::optional<std::uint64_t> max_field_section_size;
    bool enable_connect_protocol = false;
    bool h3_datagram = false;
    bool webtransport_draft02 = false;
    std::uint64_t webtransport_max_sessions = 0;
};

// Decodes a SETTINGS frame payload. Unknown ids are ignored; a repeated id, an HTTP/2
// setting id or a boolean setting other than 0 or 1 is H3_SETTINGS_ERROR; a payload cut
// inside a pair is H3_FRAME_ERROR.
H3Result<PeerSettings> decode_settings(std::span<const std::uint8_t> payload);

}  // namespace tarnwick::h3
