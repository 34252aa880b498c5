#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "h3/h3_error.h"
#include "h3/h3_tlv.h"

namespace tarnwick::h3 {

namespace frame_type {
inline constexpr std::uint64_t data = 0x00;
inline constexpr std::uint64_t headers = 0x01;
inline constexpr std::uint64_t cancel_push = 0x03;
inline constexpr std::uint64_t settings = 0x04;
inline constexpr std::uint64_t push_promise = 0x05;
inline constexpr std::uint64_t goaway = 0x07;
inline constexpr std::uint64_t max_push_id = 0x0d;
}  // namespace frame_type

struct Frame {
    std::uint64_t type;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// Splits a control or request stream into frames, whatever the chunking of the bytes.
// Frames of the types above are delivered whole; any other type (extensions, GREASE)
// is skipped without being stored, whatever its length. A known frame whose length
// exceeds the caller's maximum fails as soon as its length is read, so a peer cannot
// make us buffer it. The HTTP/2-only types (0x02, 0x06, 0x08, 0x09) fail with
// H3_FRAME_UNEXPECTED. After a failure every call fails with the same error.
class FrameParser {
public:
    explicit FrameParser(std::size_t max_payload);

    // Appends the frames completed by `chunk` to `out`.
    H3Result<void> feed(std::span<const std::uint8_t> chunk, std::vector<Frame>& out);

    // The stream ended: fine at a frame boundary, H3_FRAME_ERROR inside a frame.
    H3Result<void> finish() const;

    // True between frames (nothing of a next frame read yet).
    bool at_boundary() const { return tlv_.at_boundary(); }

private:
    TlvParser tlv_;
};

// Frame encoders. Each returns the whole frame: type, length, payload.
std::vector<std::uint8_t> encode_frame(std::uint64_t type, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_headers_frame(std::span<const std::uint8_t> header_block);
std::vector<std::uint8_t> encode_data_frame(std::span<const std::uint8_t> data);
// Only the type and length of a frame, for payloads the caller sends separately.
std::vector<std::uint8_t> encode_frame_header(std::uint64_t type, std::uint64_t payload_length);

}  // namespace tarnwick::h3
