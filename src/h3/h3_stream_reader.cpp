/*
 * Applies the frame order rules of the control and request streams and turns their frames into
 * events. Each feed passes its chunk to a FrameParser, then walks the completed frames against the
 * state kept from earlier calls. The first error is stored in error_ and returned by every later
 * feed. Events gathered before an error stay in the caller's structure.
 */
#include "h3/h3_stream_reader.h"

#include <fmt/format.h>

#include "h3/h3_varint.h"

namespace tarnwick::h3 {
namespace {

// Requiring the varint to fill the payload rejects both a cut integer and trailing bytes: 41 2c
// holds 300 and passes, 41 2c 00 fails.
H3Result<std::uint64_t> single_varint(const Frame& frame) {
    const auto v = decode_varint(frame.payload);
    if (!v || v->length != frame.payload.size()) {
        return h3_fail(H3_FRAME_ERROR, fmt::format("frame of type {:#x} does not hold exactly one integer", frame.type));
    }
    return v->value;
}

}  // namespace

H3Result<void> ControlStreamReader::feed(std::span<const std::uint8_t> chunk, ControlEvents& events) {
    if (error_) return std::unexpected(*error_);
    auto check = [&]() -> H3Result<void> {
        std::vector<Frame> frames;
        // The result is held back until the loop is done, so an order violation in an earlier
        // frame is reported instead of a framing fault that follows it.
        auto fed = frames_.feed(chunk, frames);
        // Frames completed before a framing fault still count, in order.
        for (const Frame& frame : frames) {
            if (!have_settings_) {
                if (frame.type != frame_type::settings) {
                    return h3_fail(H3_MISSING_SETTINGS, "control stream does not begin with SETTINGS");
                }
                auto settings = decode_settings(frame.payload);
                if (!settings) return std::unexpected(settings.error());
                // Assigned only after a successful decode, so the caller never sees settings from
                // a rejected frame.
                events.settings = *settings;
                have_settings_ = true;
                continue;
            }
            switch (frame.type) {
                case frame_type::goaway: {
                    auto id = single_varint(frame);
                    if (!id) return std::unexpected(id.error());
                    // A later GOAWAY overwrites an earlier one, also within one chunk.
                    events.goaway = *id;
                    break;
                }
                case frame_type::max_push_id:
                case frame_type::cancel_push: {
                    auto id = single_varint(frame);
                    if (!id) return std::unexpected(id.error());
                    break;  // we never push
                }
                // A second SETTINGS frame ends up here as well, since the first was handled above
                // the switch.
                default:
                    return h3_fail(H3_FRAME_UNEXPECTED, fmt::format("frame of type {:#x} on the control stream", frame.type));
            }
        }
        return fed;
    };
    auto result = check();
    if (!result) error_ = result.error();
    return result;
}

H3Result<void> RequestStreamReader::feed(std::span<const std::uint8_t> chunk, RequestEvents& events) {
    if (error_) return std::unexpected(*error_);
    auto check = [&]() -> H3Result<void> {
        std::vector<Frame> frames;
        auto fed = frames_.feed(chunk, frames);
        for (Frame& frame : frames) {
            // Before the headers only HEADERS may come, in the body HEADERS or DATA, and after the
            // trailers nothing. Extension frames do not matter here, because the frame parser has
            // dropped them already.
            const bool allowed = phase_ == Phase::headers ? frame.type == frame_type::headers
                                 : phase_ == Phase::body  ? frame.type == frame_type::headers || frame.type == frame_type::data
                                                          : false;
            if (!allowed) {
                return h3_fail(H3_FRAME_UNEXPECTED, fmt::format("frame of type {:#x} on a request stream here", frame.type));
            }
            // The phase tells the two kinds of HEADERS apart: the first opens the body, the second
            // counts as trailers.
            if (phase_ == Phase::headers) {
                events.header_block = std::move(frame.payload);
                phase_ = Phase::body;
            } else if (frame.type == frame_type::data) {
                // The capsule parser lives as long as the stream, so its state carries over from
                // one DATA frame to the next.
                auto capsules = capsules_.feed(frame.payload, events.capsules);
                if (!capsules) return capsules;
            } else {
                phase_ = Phase::trailers_seen;  // their content is of no use to a session
            }
        }
        return fed;
    };
    auto result = check();
    if (!result) error_ = result.error();
    return result;
}

// The order of the checks picks the error: an earlier failure wins, then missing HEADERS, then a
// cut frame, then a cut capsule.
H3Result<void> RequestStreamReader::finish() const {
    if (error_) return std::unexpected(*error_);
    if (phase_ == Phase::headers) return h3_fail(H3_REQUEST_INCOMPLETE, "request stream ended before its HEADERS");
    auto framed = frames_.finish();
    if (!framed) return framed;
    return capsules_.finish();
}

}  // namespace tarnwick::h3
