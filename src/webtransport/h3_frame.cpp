/*
 * Cuts the bytes of an HTTP/3 stream into frames and builds frames to send. FrameParser::feed is a
 * state machine that goes from type to length to payload or skip and back, and keeps its place
 * between calls, so a chunk may end at any byte. The first error is stored and returned from then
 * on. The encoders write type and length as varints and append the payload.
 */
#include "webtransport/h3_frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwick::h3 {
namespace {

// Types the caller receives. Others that pass the HTTP/2 check are read past without being stored,
// as HTTP/3 asks for unknown frame types.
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
bool is_http2_only(std::uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

}  // namespace

// For example, a chunk 00 03 61 62 gives type 0 and length 3, stores two bytes and returns with
// remaining_ at 1; the next chunk's 63 completes the frame. Frames finished before an error stay
// in `out`.
H3Result<void> FrameParser::feed(std::span<const std::uint8_t> chunk, std::vector<Frame>& out) {
    auto failed = [this](std::uint64_t code, std::string message) {
        state_ = State::failed;
        error_ = H3Error{code, std::move(message)};
        return std::unexpected(error_);
    };
    if (state_ == State::failed) return std::unexpected(error_);
    // Zero-length frames complete without consuming a byte, so the loop also runs once
    // more after the chunk is used up.
    for (;;) {
        switch (state_) {
            case State::type: {
                auto type = reader_.feed(chunk);
                if (!type) return {};
                type_ = *type;
                if (is_http2_only(type_)) {
                    return failed(H3_FRAME_UNEXPECTED, fmt::format("HTTP/2 frame type {:#x} on an HTTP/3 stream", type_));
                }
                state_ = State::length;
                break;
            }
            case State::length: {
                auto length = reader_.feed(chunk);
                if (!length) return {};
                remaining_ = *length;
                if (!is_delivered(type_)) {
                    state_ = State::skip;
                    break;
                }
                // Checked before the reserve below, so the length a peer claims cannot make the
                // parser set aside more than max_payload_ bytes.
                if (remaining_ > max_payload_) {
                    return failed(H3_EXCESSIVE_LOAD, fmt::format("frame of type {:#x} with {} bytes exceeds the limit of {}",
                                                                  type_, remaining_, max_payload_));
                }
                payload_.clear();
                payload_.reserve(static_cast<std::size_t>(remaining_));
                state_ = State::payload;
                break;
            }
            case State::payload: {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
                payload_.insert(payload_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
                chunk = chunk.subspan(n);
                remaining_ -= n;
                if (remaining_ != 0) return {};
                out.push_back(Frame{type_, std::move(payload_)});
                payload_ = {};
                state_ = State::type;
                break;
            }
            case State::skip: {
                // The minimum is taken in 64 bits and then narrowed: a skipped length has no limit
                // and may not fit std::size_t, but the result is at most the chunk's size.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
                chunk = chunk.subspan(n);
                remaining_ -= n;
                if (remaining_ != 0) return {};
                state_ = State::type;
                break;
            }
            case State::failed: return std::unexpected(error_);
        }
        if (state_ == State::type && chunk.empty()) return {};
    }
}

// To be called when the stream ends: an end is accepted only between frames, and an earlier parse
// error takes precedence.
H3Result<void> FrameParser::finish() const {
    if (state_ == State::failed) return std::unexpected(error_);
    if (!at_boundary()) return h3_fail(H3_FRAME_ERROR, "stream ended inside a frame");
    return {};
}

// A length of 5 takes one byte, 05; a length of 100 is above 63, the most one byte holds, and
// becomes 40 64.
std::vector<std::uint8_t> encode_frame_header(std::uint64_t type, std::uint64_t payload_length) {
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
