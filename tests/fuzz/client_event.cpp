/*
 * Passes each fuzz input unchanged to the shared decode and round-trip check for ClientEvent.
 */
#include <cstddef>
#include <cstdint>

#include "protocol/client_event.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::fuzz::decode_and_round_trip<tarnwick::ClientEvent>(data, size);
    return 0;
}
