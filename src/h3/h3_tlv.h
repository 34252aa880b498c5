#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "h3/h3_error.h"
#include "h3/h3_varint.h"

namespace tarnwick::h3 {

// What sets one kind of "varint type, varint length, payload" record (HTTP/3 frames,
// capsules) apart from another.
struct TlvRules {
    // Names the record in error messages ("frame", "capsule").
    std::string_view name;
    // Types that are stored and returned; every other type is skipped unstored.
    bool (*delivered)(std::uint64_t type);
    // Code for a delivered record longer than the maximum payload.
    std::uint64_t oversize_code;
    // An error for a type that may not appear at all, checked as soon as the type is
    // read; null when every type is allowed.
    std::optional<H3Error> (*forbidden)(std::uint64_t type) = nullptr;
};

struct TlvRecord {
    std::uint64_t type;
    std::vector<std::uint8_t> payload;
};

// Splits a byte stream into records, whatever its chunking. A delivered record whose
// length exceeds the maximum fails as soon as its length is read, so that it is never
// buffered. After a failure every call fails with the same error.
class TlvParser {
public:
    TlvParser(const TlvRules& rules, std::size_t max_payload) : rules_(rules), max_payload_(max_payload) {}

    // Takes bytes from the front of `chunk` (advancing it) until a delivered record is
    // complete and returns it; returns nothing once `chunk` is used up first.
    H3Result<std::optional<TlvRecord>> next(std::span<const std::uint8_t>& chunk);

    // Appends every delivered record that `chunk` completes to `out`, as a `Record`
    // built from the type and payload.
    template <typename Record>
    H3Result<void> feed(std::span<const std::uint8_t> chunk, std::vector<Record>& out) {
        for (;;) {
            auto record = next(chunk);
            if (!record) return std::unexpected(std::move(record.error()));
            if (!*record) return {};
            out.push_back(Record{(*record)->type, std::move((*record)->payload)});
        }
    }

    // True between records (nothing of a next record read yet).
    bool at_boundary() const { return state_ == State::type && !reader_.partial(); }

    // The stream ended: fine at a record boundary, `code` with `message` inside one, and
    // the earlier error after a failure.
    H3Result<void> finish(std::uint64_t code, std::string message) const;

private:
    enum class State { type, length, payload, skip, failed };

    std::unexpected<H3Error> fail(H3Error error);

    TlvRules rules_;
    std::size_t max_payload_;
    State state_ = State::type;
    VarintReader reader_;
    std::uint64_t type_ = 0;
    std::uint64_t remaining_ = 0;
    std::vector<std::uint8_t> payload_;
    H3Error error_{};
};

}  // namespace tarnwick::h3
