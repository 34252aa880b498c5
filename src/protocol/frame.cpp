/*
 * Builds and reads 4-byte length prefixes in either byte order. It works with shifts on the value,
 * so the result does not depend on the machine's own byte order. The two frame functions differ
 * only in the prefix they pass to a shared helper, and the read functions return the number
 * without comparing it to a limit.
 */
#include "protocol/frame.h"

namespace tarnwick {
namespace {

std::vector<std::uint8_t> framed(const std::array<std::uint8_t, 4>& prefix, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    // Reserving the full size lets both inserts run without reallocating. An empty payload gives
    // just the four prefix bytes.
    out.reserve(4 + payload.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

std::array<std::uint8_t, 4> length_prefix_le(std::size_t length) {
    // A length of 300 (0x12C) gives the bytes 2C 01 00 00; the big-endian version gives 00 00 01
    // 2C.
    const auto n = static_cast<std::uint32_t>(length);
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

std::array<std::uint8_t, 4> length_prefix_be(std::size_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

std::vector<std::uint8_t> frame_le(std::span<const std::uint8_t> payload) {
    return framed(length_prefix_le(payload.size()), payload);
}

std::vector<std::uint8_t> frame_be(std::span<const std::uint8_t> payload) {
    return framed(length_prefix_be(payload.size()), payload);
}

std::uint32_t read_length_le(std::span<const std::uint8_t, 4> p) {
    // Each byte is widened before its shift. A plain byte would be promoted to signed int, and a
    // top byte of 0x80 or more would then reach the sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t read_length_be(std::span<const std::uint8_t, 4> p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

}  // namespace tarnwick
