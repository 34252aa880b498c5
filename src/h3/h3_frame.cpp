/*
 * Splits stream bytes into HTTP/3 frames and wraps payloads into frames to send. For reading,
 * FrameParser hands its chunks to a TlvParser set up with frame_rules, whose two functions decide
 * which types are stored, skipped or refused. For writing, encode_frame puts the bytes from
 * encode_frame_header in front of the payload, and the HEADERS and DATA encoders only choose the
 * type.
 */
#include "h3/h3_frame.h"

#include <optional>

#include <fmt/format.h>

#include "h3/h3_varint.h"

namespace tarnwick::h3 {
namespace {

// A type missing from this list is skipped by the parser, so the code that consumes frames never
// sees it.
bool is_delivered(std::uint64_t type) {
    switch (type) {
        case frame_type::data:
        case frame_type::headers:
        case frame_type::cancel_push:
        case frame_type::settings:
        case frame_type::push_promise:
        case frame_type::goaway:
        case frame_type::max_push_id: return true;
        default: return false;
    }
}

// Types HTTP/2 used that HTTP/3 reserves so that a confused peer is caught.
std::optional<H3Error> http2_only(std::uint64_t type) {
    // The parser asks this before it reads a length, so a lone byte 0x06 already fails the stream.
    if (type != 0x02 && type != 0x06 && type != 0x08 && type != 0x09) return std::nullopt;
    return H3Error{H3_FRAME_UNEXPECTED, fmt::format("HTTP/2 frame type {:#x} on an HTTP/3 stream", type)};
}

constexpr TlvRules frame_rules{.name = "frame",
                               .delivered = is_delivered,
                               .oversize_code = H3_EXCESSIVE_LOAD,
                               .forbidden = http2_only};

}  // namespace

FrameParser::FrameParser(std::size_t max_payload) : tlv_(frame_rules, max_payload) {}

H3Result<void> FrameParser::feed(std::span<const std::uint8_t> chunk, std::vector<Frame>& out) {
    return tlv_.feed(chunk, out);
}

H3Result<void> FrameParser::finish() const { return tlv_.finish(H3_FRAME_ERROR, "stream ended inside a frame"); }

std::vector<std::uint8_t> encode_frame_header(std::uint64_t type, std::uint64_t payload_length) {
    // A DATA header for 300 bytes comes out as 00 41 2c, one byte of type and two of length.
    std::vector<std::uint8_t> out;
    // Frame types and lengths we produce are far below the varint limit.
    (void)append_varint(out, type);
    (void)append_varint(out, payload_length);
    return out;
}

std::vector<std::uint8_t> encode_frame(std::uint64_t type, std::span<const std::uint8_t> payload) {
    auto out = encode_frame_header(type, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> encode_headers_frame(std::span<const std::uint8_t> header_block) {
    return encode_frame(frame_type::headers, header_block);
}

std::vector<std::uint8_t> encode_data_frame(std::span<const std::uint8_t> data) {
    return encode_frame(frame_type::data, data);
}

}  // namespace tarnwick::h3
