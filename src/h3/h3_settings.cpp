/*
 * Builds the SETTINGS we send and checks the SETTINGS a peer sends. Outgoing, the fixed table
 * below becomes varint pairs, then a frame, then the opening bytes of the control stream.
 * Incoming, decode_settings walks the payload pair by pair and returns either a complete
 * PeerSettings or the first error, never a half-filled result.
 */
#include "h3/h3_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "h3/h3_frame.h"
#include "h3/h3_varint.h"

namespace tarnwick::h3 {
namespace {

// Static storage, so the span that server_settings returns stays valid for the whole run.
constexpr Setting ours[] = {
    {setting_id::enable_connect_protocol, 1},
    {setting_id::h3_datagram, 1},
    {setting_id::enable_webtransport_draft02, 1},
    {setting_id::webtransport_max_sessions, 1},
};

constexpr std::uint8_t control_stream_type = 0x00;

// The neighbours 0x01 and 0x06 stay outside the range because HTTP/3 gives them a meaning of its
// own.
bool is_http2_setting(std::uint64_t id) { return id >= 0x02 && id <= 0x05; }

}  // namespace

std::span<const Setting> server_settings() { return ours; }

// Ids and values must not exceed varint_max: append_varint adds nothing for a larger number, and
// the remaining numbers would pair up wrongly. The table above takes 2 + 2 + 5 + 9 = 18 payload
// bytes, as the last two ids need 4 and 8 bytes.
std::vector<std::uint8_t> encode_settings_frame(std::span<const Setting> settings) {
    std::vector<std::uint8_t> payload;
    for (const Setting& s : settings) {
        (void)append_varint(payload, s.id);
        (void)append_varint(payload, s.value);
    }
    return encode_frame(frame_type::settings, payload);
}

std::vector<std::uint8_t> server_control_stream_preface() {
    std::vector<std::uint8_t> out{control_stream_type};
    const auto frame = encode_settings_frame(server_settings());
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

H3Result<PeerSettings> decode_settings(std::span<const std::uint8_t> payload) {
    PeerSettings settings;
    std::vector<std::uint64_t> seen;
    // An empty payload is valid and yields the defaults. The loop can end without an error only
    // between two pairs.
    while (!payload.empty()) {
        const auto id = decode_varint(payload);
        if (!id) return h3_fail(H3_FRAME_ERROR, "SETTINGS frame cut inside an identifier");
        payload = payload.subspan(id->length);
        const auto value = decode_varint(payload);
        if (!value) return h3_fail(H3_FRAME_ERROR, "SETTINGS frame cut inside a value");
        payload = payload.subspan(value->length);

        // The payload is bounded by the frame limit, so the list of ids stays small.
        if (std::find(seen.begin(), seen.end(), id->value) != seen.end()) {
            return h3_fail(H3_SETTINGS_ERROR, fmt::format("setting {:#x} repeated", id->value));
        }
        // Unknown ids are recorded too, so repeating one of them is also an error.
        seen.push_back(id->value);
        if (is_http2_setting(id->value)) {
            return h3_fail(H3_SETTINGS_ERROR, fmt::format("HTTP/2 setting {:#x} in HTTP/3 SETTINGS", id->value));
        }
        // Leaves the field untouched when the value is neither 0 nor 1.
        auto boolean = [&](bool& field) -> H3Result<void> {
            if (value->value > 1) {
                return h3_fail(H3_SETTINGS_ERROR, fmt::format("setting {:#x} has value {}, not 0 or 1", id->value, value->value));
            }
            field = value->value == 1;
            return {};
        };
        // Starts out as success, so the cases that take any number pass the check after the
        // switch.
        H3Result<void> checked;
        switch (id->value) {
            case setting_id::qpack_max_table_capacity: settings.qpack_max_table_capacity = value->value; break;
            case setting_id::qpack_blocked_streams: settings.qpack_blocked_streams = value->value; break;
            case setting_id::max_field_section_size: settings.max_field_section_size = value->value; break;
            case setting_id::enable_connect_protocol: checked = boolean(settings.enable_connect_protocol); break;
            case setting_id::h3_datagram: checked = boolean(settings.h3_datagram); break;
            case setting_id::enable_webtransport_draft02: checked = boolean(settings.webtransport_draft02); break;
            case setting_id::webtransport_max_sessions: settings.webtransport_max_sessions = value->value; break;
            default: break;
        }
        if (!checked) return std::unexpected(checked.error());
    }
    return settings;
}

}  // namespace tarnwick::h3
