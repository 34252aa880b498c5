/*
 * Encodes and decodes QUIC varints, whose top two bits of the first byte give the length and whose
 * other bits hold the number, high byte first. Whole buffers go through decode_varint, while
 * VarintReader gathers bytes across chunks; both share the two helpers for length and value.
 */
#include "h3/h3_varint.h"

namespace tarnwick::h3 {

std::size_t varint_size(std::uint64_t value) {
    if (value < (std::uint64_t{1} << 6)) return 1;
    if (value < (std::uint64_t{1} << 14)) return 2;
    if (value < (std::uint64_t{1} << 30)) return 4;
    if (value <= varint_max) return 8;
    return 0;
}

bool append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    const std::size_t n = varint_size(value);
    if (n == 0) return false;
    const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
    // The value 300 is 0x012c and takes two bytes: 01 with the prefix 0x40 becomes 41, then
    // follows 2c.
    for (std::size_t i = 0; i < n; ++i) {
        auto byte = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
        if (i == 0) byte |= prefix;
        out.push_back(byte);
    }
    return true;
}

namespace {

// The top bits 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes.
std::size_t length_of(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

std::uint64_t value_of(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t v = bytes[0] & 0x3F;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | bytes[i];
    return v;
}

}  // namespace

std::optional<DecodedVarint> decode_varint(std::span<const std::uint8_t> input) {
    if (input.empty()) return std::nullopt;
    const std::size_t n = length_of(input[0]);
    if (input.size() < n) return std::nullopt;
    return DecodedVarint{value_of(input.data(), n), n};
}

std::optional<std::uint64_t> VarintReader::feed(std::span<const std::uint8_t>& input) {
    while (!input.empty()) {
        // Only the first byte carries the length, so need_ is set once per integer.
        if (have_ == 0) need_ = length_of(input[0]);
        bytes_[have_++] = input[0];
        input = input.subspan(1);
        if (have_ == need_) {
            // Kept so that bytes() can still show the finished integer after have_ is reset.
            last_ = have_;
            have_ = 0;
            return value_of(bytes_, need_);
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick::h3
