#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::h3 {

// QUIC variable-length integers: a 2-bit length prefix selects 1, 2, 4 or 8 bytes.
inline constexpr std::uint64_t varint_max = (std::uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of `value` takes; 0 when it exceeds varint_max.
std::size_t varint_size(std::uint64_t value);

// Appends the shortest encoding. False (and nothing appended) above varint_max.
[[nodiscard]] bool append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

struct DecodedVarint {
    std::uint64_t value;
    std::size_t length;  // bytes taken from the input
};

// Every prefix names its own length and every value of that length is valid, so the
// only outcome besides a value is "not enough bytes yet" (nullopt). Whether running
// out of input is an error depends on the stream, so the caller decides.
std::optional<DecodedVarint> decode_varint(std::span<const std::uint8_t> input);

// Collects one varint from a stream delivered in arbitrary chunks, keeping the bytes
// seen so far between calls.
class VarintReader {
public:
    // Takes bytes from the front of `input` (advancing it) until the integer is
    // complete; returns it then, and starts afresh on the next call.
    std::optional<std::uint64_t> feed(std::span<const std::uint8_t>& input);

    // True while part of an integer has been taken.
    bool partial() const { return have_ != 0; }
    // The bytes of the integer taken so far (or of the one just completed).
    std::span<const std::uint8_t> bytes() const { return {bytes_, have_ != 0 ? have_ : last_}; }

private:
    std::uint8_t bytes_[8] = {};
    std::size_t have_ = 0;
    std::size_t need_ = 0;
    std::size_t last_ = 0;
};

}  // namespace tarnwick::h3
