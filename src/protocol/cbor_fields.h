#pragma once

// Typed reading of decoded CBOR values: the rules shared by every record and union of
// the protocol (unknown keys skipped, a missing field is an error naming it, enum
// strings matched exactly).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/cbor_value.h"

namespace tarnwick::cbor {

// The entries of a map, looked up by text key.
class Fields {
public:
    // Fails unless `value` is a map; `expected` names what was wanted, for the error.
    static Result<Fields> of(Value& value, std::string_view expected);

    // The value of `key`, or null when absent. A key given twice is an error.
    Result<Value*> optional(std::string_view key);
    // As optional, but absence is the error "missing field `key`".
    Result<Value*> required(std::string_view key);

private:
    explicit Fields(Map& map) : map_(&map) {}
    Map* map_;
};

std::unexpected<Error> invalid_type(const Value& value, std::string_view expected);

Result<std::uint64_t> to_u64(const Value& value);
Result<std::uint32_t> to_u32(const Value& value);
Result<std::int32_t> to_i32(const Value& value);
Result<bool> to_bool(const Value& value);
Result<std::string> take_text(Value& value);
// A byte vector: an array of unsigned integers below 256. Moves the bytes out.
Result<std::vector<std::uint8_t>> take_bytes(Value& value);

// The elements of an array value, whichever form the decoder chose for it.
Result<std::vector<Value>> take_array(Value& value);

// Error for an unknown enum or union tag, listing what is accepted.
std::unexpected<Error> unknown_variant(std::string_view got, std::span<const std::string_view> expected);

// Matches a text value exactly against `names`; the index is the enumerator.
template <typename Enum, std::size_t N>
Result<Enum> to_enum(const Value& value, const std::array<std::string_view, N>& names) {
    const auto* text = value.get<std::string>();
    if (!text) return invalid_type(value, "a string");
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == *text) return static_cast<Enum>(i);
    }
    return unknown_variant(*text, names);
}

}  // namespace tarnwick::cbor
