#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// Largest payload a stream-frame reader accepts (exactly this many is accepted).
inline constexpr std::uint32_t max_message_size = 1048576;

// A frame is a 4-octet length prefix and the payload. Writers put the low 32 bits of
// the payload's length into the prefix and do not check any bound.
//
// Little-endian: browser streams and the service-to-capture direction of the pipe.
std::array<std::uint8_t, 4> length_prefix_le(std::size_t length);
// Big-endian: the capture-to-service direction of the pipe.
std::array<std::uint8_t, 4> length_prefix_be(std::size_t length);

std::vector<std::uint8_t> frame_le(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> frame_be(std::span<const std::uint8_t> payload);

std::uint32_t read_length_le(std::span<const std::uint8_t, 4> prefix);
std::uint32_t read_length_be(std::span<const std::uint8_t, 4> prefix);

}  // namespace tarnwick
