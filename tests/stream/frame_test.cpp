/*
 * Pins the four-byte length prefix in both byte orders: its exact bytes, its place before the
 * payload and its reading back. Writers and readers are each compared with literal values as well
 * as with each other, so a mistake shared by both cannot hide in the round trip.
 */
#include "protocol/frame.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Prefix = std::array<std::uint8_t, 4>;

// Counts up from 0xA0, so 37 bytes end at 0xC4 and no payload byte here equals a prefix byte.
std::vector<std::uint8_t> payload_of(std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
    return payload;
}

TEST(Frame, PrefixByteOrders) {
    EXPECT_EQ(length_prefix_le(24), (Prefix{0x18, 0x00, 0x00, 0x00}));
    EXPECT_EQ(length_prefix_be(37), (Prefix{0x00, 0x00, 0x00, 0x25}));
    // Four different bytes expose any swapped pair, which the zeros of a small length would hide.
    EXPECT_EQ(length_prefix_le(0x01020304), (Prefix{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(length_prefix_be(0x01020304), (Prefix{0x01, 0x02, 0x03, 0x04}));
    // Writers keep only the low 32 bits and never refuse a length.
    EXPECT_EQ(length_prefix_le(0x1'0000'0005), (Prefix{0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(length_prefix_be(0x1'0000'0005), (Prefix{0x00, 0x00, 0x00, 0x05}));
}

TEST(Frame, FramesArePrefixThenPayload) {
    const auto short_payload = payload_of(24);
    std::vector<std::uint8_t> expected_le{0x18, 0x00, 0x00, 0x00};
    expected_le.insert(expected_le.end(), short_payload.begin(), short_payload.end());
    EXPECT_EQ(frame_le(short_payload), expected_le);

    const auto long_payload = payload_of(37);
    std::vector<std::uint8_t> expected_be{0x00, 0x00, 0x00, 0x25};
    expected_be.insert(expected_be.end(), long_payload.begin(), long_payload.end());
    EXPECT_EQ(frame_be(long_payload), expected_be);

    // An empty payload still gets its prefix.
    EXPECT_EQ(frame_le({}), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Frame, ReadLengthInvertsThePrefix) {
    EXPECT_EQ(read_length_le(Prefix{0x04, 0x03, 0x02, 0x01}), 0x01020304u);
    EXPECT_EQ(read_length_be(Prefix{0x04, 0x03, 0x02, 0x01}), 0x04030201u);
    // The last two values set the top bit, where a signed shift or widening would show.
    for (std::uint32_t length : {0u, 24u, 37u, 1048576u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(read_length_le(length_prefix_le(length)), length);
        EXPECT_EQ(read_length_be(length_prefix_be(length)), length);
    }
}

}  // namespace
}  // namespace tarnwick
