/*
 * Separates the tag of a union value from its payload and turns the tag into a variant index.
 * split_adjacent accepts an array or a map, and both routes resolve the tag through variant_index.
 * Callers that need a payload then ask required_data.
 */
#include "protocol/adjacent_tag.h"

#include <fmt/format.h>

#include "core/try.h"
#include "protocol/cbor_fields.h"

namespace tarnwick::cbor {
namespace {

Result<std::size_t> variant_index(const Value& tag, std::span<const std::string_view> tags) {
    if (const auto* name = tag.get<std::string>()) {
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (tags[i] == *name) return i;
        }
        return unknown_variant(*name, tags);
    }
    // With three variants, 0 to 2 are accepted and 3 is an error.
    if (const auto* index = tag.get<std::uint64_t>()) {
        if (*index < tags.size()) return static_cast<std::size_t>(*index);
        return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", *index, tags.size()));
    }
    return invalid_type(tag, "variant identifier");
}

}  // namespace

Result<AdjacentTagged> split_adjacent(Value& value, std::span<const std::string_view> tags, std::string_view enum_name) {
    // The decoder stores an array of small integers as ByteArray, so [1, 5] arrives in that form.
    if (value.get<Array>() || value.get<ByteArray>()) {
        TARNWICK_TRY(items, take_array(value));
        if (items.empty() || items.size() > 2) {
            return fail(fmt::format("invalid length {}, expected adjacently tagged enum {}", items.size(), enum_name));
        }
        TARNWICK_TRY(index, variant_index(items[0], tags));
        AdjacentTagged tagged{index, std::nullopt};
        // A lone tag is valid and leaves data empty.
        if (items.size() == 2) tagged.data = std::move(items[1]);
        return tagged;
    }
    TARNWICK_TRY(fields, Fields::of(value, fmt::format("adjacently tagged enum {}", enum_name)));
    TARNWICK_TRY(tag, fields.required("type"));
    TARNWICK_TRY(index, variant_index(*tag, tags));
    TARNWICK_TRY(data, fields.optional("data"));
    AdjacentTagged tagged{index, std::nullopt};
    if (data) tagged.data = std::move(*data);
    return tagged;
}

Result<Value*> required_data(AdjacentTagged& tagged) {
    if (!tagged.data) return fail("missing field `data`");
    // The pointer refers into `tagged` and is valid only while that lives.
    return &*tagged.data;
}

}  // namespace tarnwick::cbor
