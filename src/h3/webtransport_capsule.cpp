/*
 * Handles the capsules of a WebTransport CONNECT stream. Splitting the byte stream is left to a
 * TLV parser, configured here with the two session capsule types to deliver and the error for an
 * oversized one. The close capsule also has an encoder and a payload decoder that share one
 * message limit: the encoder shortens a longer message, the decoder rejects it.
 */
#include "h3/webtransport_capsule.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "h3/h3_varint.h"

namespace tarnwick::h3 {
namespace {

bool is_delivered(std::uint64_t type) {
    return type == capsule_type::close_webtransport_session || type == capsule_type::drain_webtransport_session;
}

constexpr TlvRules capsule_rules{.name = "capsule", .delivered = is_delivered, .oversize_code = H3_MESSAGE_ERROR};

}  // namespace

CapsuleParser::CapsuleParser(std::size_t max_payload) : tlv_(capsule_rules, max_payload) {}

H3Result<void> CapsuleParser::feed(std::span<const std::uint8_t> chunk, std::vector<Capsule>& out) {
    return tlv_.feed(chunk, out);
}

H3Result<void> CapsuleParser::finish() const {
    return tlv_.finish(H3_MESSAGE_ERROR, "CONNECT stream ended inside a capsule");
}

std::vector<std::uint8_t> encode_close_session_capsule(std::uint32_t code, std::string_view message) {
    if (message.size() > max_close_message_size) {
        // message[cut] is the first byte dropped, so the cut is right once that byte starts a
        // character. With a three-byte character at bytes 1023 to 1025, cut moves from 1024 to
        // 1023 and the whole character goes.
        std::size_t cut = max_close_message_size;
        // Back up over continuation bytes so that no character is split.
        while (cut > 0 && (static_cast<std::uint8_t>(message[cut]) & 0xC0) == 0x80) --cut;
        message = message.substr(0, cut);
    }
    std::vector<std::uint8_t> out;
    (void)append_varint(out, capsule_type::close_webtransport_session);
    (void)append_varint(out, 4 + message.size());
    // Most significant byte first, the order decode_close_session reads: 0x01020304 is written as
    // 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(code >> shift));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

H3Result<CloseSession> decode_close_session(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) return h3_fail(H3_MESSAGE_ERROR, "close capsule shorter than its error code");
    // Cannot wrap below zero, since payloads under 4 bytes have already failed. Exactly 4 bytes is
    // a code with an empty message.
    if (payload.size() - 4 > max_close_message_size) {
        return h3_fail(H3_MESSAGE_ERROR, fmt::format("close capsule message of {} bytes exceeds {}", payload.size() - 4,
                                                     max_close_message_size));
    }
    CloseSession close;
    close.code = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) | (std::uint32_t{payload[2]} << 8) |
                 payload[3];
    close.message.assign(payload.begin() + 4, payload.end());
    if (!is_valid_utf8(close.message)) return h3_fail(H3_MESSAGE_ERROR, "close capsule message is not UTF-8");
    return close;
}

}  // namespace tarnwick::h3
