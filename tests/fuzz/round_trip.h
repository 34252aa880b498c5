#pragma once

// Shared by the CBOR targets: whatever a decoder accepts, the agent's own encoder must
// write back in a form the same decoder reads as an equal value. A mismatch means the
// two halves of the codec disagree, which a peer would see as corrupted messages.

#include <cstdio>
#include <cstdlib>
#include <span>

#include "protocol/infallible_serializable.h"

namespace tarnwick::fuzz {

template <typename T>
void check_round_trip(const T& value) {
    const auto bytes = to_cbor_bytes(value);
    auto again = T::from_cbor_bytes(bytes);
    if (!again) {
        std::fprintf(stderr, "re-encoded value does not decode: %s\n", again.error().to_string().c_str());
        std::abort();
    }
    if (!(*again == value)) {
        std::fprintf(stderr, "re-encoded value decodes to a different value\n");
        std::abort();
    }
}

// Decodes `data` as a T and, when that succeeds, checks the round trip.
template <typename T>
void decode_and_round_trip(const std::uint8_t* data, std::size_t size) {
    auto decoded = T::from_cbor_bytes(std::span<const std::uint8_t>(data, size));
    if (decoded) check_round_trip(*decoded);
}

}  // namespace tarnwick::fuzz
