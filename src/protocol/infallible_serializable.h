#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "core/panic.h"
#include "protocol/cbor_writer.h"

namespace tarnwick {

// Anything that writes itself as one CBOR item of the agent's profile.
template <typename T>
concept InfallibleSerializable = requires(const T& value, cbor::Writer& writer) { value.encode(writer); };

// The CBOR document of `value` in a fresh buffer. Encoding cannot fail; if it ever
// does, that is a programming error and the process stops.
template <InfallibleSerializable T>
std::vector<std::uint8_t> to_cbor_bytes(const T& value) {
    std::vector<std::uint8_t> out;
    try {
        cbor::Writer writer(out);
        value.encode(writer);
    } catch (const std::exception&) {
        panic("serialization is infallible");
    }
    return out;
}

}  // namespace tarnwick
