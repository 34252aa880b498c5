#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "h3/h3_error.h"
#include "h3/h3_frame.h"
#include "h3/h3_settings.h"
#include "h3/webtransport_capsule.h"

namespace tarnwick::h3 {

// The frame order rules of the two HTTP/3 streams a WebTransport server reads, on top
// of FrameParser. Both fail for good on the first violation, with the code to close
// the connection (or the request stream) with.

struct ControlEvents {
    std::optional<PeerSettings> settings;  // set once, by the first frame
    std::optional<std::uint64_t> goaway;   // the latest GOAWAY id
};

// The peer's control stream after its type byte: SETTINGS first and only once
// (H3_MISSING_SETTINGS, H3_FRAME_UNEXPECTED), no DATA, HEADERS or PUSH_PROMISE
// (H3_FRAME_UNEXPECTED); GOAWAY and MAX_PUSH_ID hold exactly one varint
// (H3_FRAME_ERROR).
class ControlStreamReader {
public:
    explicit ControlStreamReader(std::size_t max_frame_payload) : frames_(max_frame_payload) {}

    H3Result<void> feed(std::span<const std::uint8_t> chunk, ControlEvents& events);

    // A control stream is never to end: what to close the connection with when it does.
    static H3Error ended() { return H3Error{H3_CLOSED_CRITICAL_STREAM, "peer ended its control stream"}; }

private:
    FrameParser frames_;
    bool have_settings_ = false;
    std::optional<H3Error> error_;
};

struct RequestEvents {
    std::optional<std::vector<std::uint8_t>> header_block;  // the request's HEADERS payload
    std::vector<Capsule> capsules;                          // from the DATA frames after it
};

// A request (CONNECT) stream after the signal check: HEADERS first, then DATA frames
// whose payloads are a capsule stream; trailing HEADERS end the message. Anything else,
// or a frame after the trailers, is H3_FRAME_UNEXPECTED; capsule faults are
// H3_MESSAGE_ERROR.
class RequestStreamReader {
public:
    RequestStreamReader(std::size_t max_frame_payload, std::size_t max_capsule_payload)
        : frames_(max_frame_payload), capsules_(max_capsule_payload) {}

    H3Result<void> feed(std::span<const std::uint8_t> chunk, RequestEvents& events);

    // The stream's FIN: H3_REQUEST_INCOMPLETE before the HEADERS, otherwise the frame
    // and capsule parsers must be at a boundary.
    H3Result<void> finish() const;

private:
    enum class Phase { headers, body, trailers_seen };
    FrameParser frames_;
    CapsuleParser capsules_;
    Phase phase_ = Phase::headers;
    std::optional<H3Error> error_;
};

}  // namespace tarnwick::h3
