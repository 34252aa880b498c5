#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "protocol/cbor_value.h"

namespace tarnwick::cbor {

// A union value tagged next to its payload: {"type": tag, "data": payload} with keys in
// any order, or the array [tag, payload]. The tag is the variant's name or its index.
struct AdjacentTagged {
    std::size_t index;
    std::optional<Value> data;
};

// `tags` lists the variants in index order; `enum_name` and the variant count appear
// in errors. The payload is moved out of `value`.
Result<AdjacentTagged> split_adjacent(Value& value, std::span<const std::string_view> tags, std::string_view enum_name);

// The payload of a variant that has one, or the error "missing field `data`".
Result<Value*> required_data(AdjacentTagged& tagged);

}  // namespace tarnwick::cbor
