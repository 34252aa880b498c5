/*
 * Runs the state machine that cuts a byte stream into type, length and payload records. A record
 * goes from type to length and then to payload or skip, and back to type, with all progress kept
 * in members so that a chunk may end anywhere. The rules given at construction decide which way a
 * type goes, and failed is a state without exit.
 */
#include "h3/h3_tlv.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwick::h3 {

std::unexpected<H3Error> TlvParser::fail(H3Error error) {
    state_ = State::failed;
    error_ = std::move(error);
    return std::unexpected(error_);
}

// The bytes 00 02 aa deliver nothing yet: type 0 and length 2 are read, aa is stored and
// remaining_ is 1. A next chunk of bb completes the record.
H3Result<std::optional<TlvRecord>> TlvParser::next(std::span<const std::uint8_t>& chunk) {
    // Zero-length records complete without consuming a byte, so the loop also runs once
    // more after the chunk is used up.
    for (;;) {
        switch (state_) {
            case State::type: {
                auto type = reader_.feed(chunk);
                if (!type) return std::nullopt;
                type_ = *type;
                if (rules_.forbidden != nullptr) {
                    if (auto error = rules_.forbidden(type_)) return fail(std::move(*error));
                }
                state_ = State::length;
                break;
            }
            case State::length: {
                auto length = reader_.feed(chunk);
                if (!length) return std::nullopt;
                remaining_ = *length;
                // Tested before the limit, so an unknown type of any length is skipped rather than
                // refused.
                if (!rules_.delivered(type_)) {
                    state_ = State::skip;
                    break;
                }
                if (remaining_ > max_payload_) {
                    return fail(H3Error{rules_.oversize_code,
                                        fmt::format("{} of type {:#x} with {} bytes exceeds the limit of {}", rules_.name,
                                                    type_, remaining_, max_payload_)});
                }
                payload_.clear();
                // The length comes from the peer, so memory is reserved only after the limit check
                // above.
                payload_.reserve(static_cast<std::size_t>(remaining_));
                state_ = State::payload;
                break;
            }
            case State::payload: {
                // The minimum is taken in 64 bits, because a skipped or stored length is a varint
                // of up to 62 bits.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
                payload_.insert(payload_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
                chunk = chunk.subspan(n);
                remaining_ -= n;
                if (remaining_ != 0) return std::nullopt;
                state_ = State::type;
                TlvRecord record{type_, std::move(payload_)};
                // Gives the moved-from vector a definite empty state for the next record.
                payload_ = {};
                return record;
            }
            case State::skip: {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
                chunk = chunk.subspan(n);
                remaining_ -= n;
                if (remaining_ != 0) return std::nullopt;
                state_ = State::type;
                break;
            }
            case State::failed: return std::unexpected(error_);
        }
        // Stops only between records. In the other states the loop goes on, so that a length of 0
        // can complete its record without input.
        if (state_ == State::type && chunk.empty()) return std::nullopt;
    }
}

H3Result<void> TlvParser::finish(std::uint64_t code, std::string message) const {
    if (state_ == State::failed) return std::unexpected(error_);
    if (!at_boundary()) return h3_fail(code, std::move(message));
    return {};
}

}  // namespace tarnwick::h3
