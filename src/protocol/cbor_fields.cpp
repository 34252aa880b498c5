/*
 * Turns decoded values into the types that protocol records need, with an error describing any
 * mismatch. Fields finds map entries by key and hands out pointers into the map, so that map must
 * outlive them. The to_ functions leave the value unchanged, while the take_ functions move text
 * or containers out of it, so each value should be taken once.
 */
#include "protocol/cbor_fields.h"

#include <limits>

#include <fmt/format.h>

namespace tarnwick::cbor {

Result<Fields> Fields::of(Value& value, std::string_view expected) {
    auto* map = value.get<Map>();
    if (!map) return invalid_type(value, expected);
    return Fields(*map);
}

Result<Value*> Fields::optional(std::string_view key) {
    Value* found = nullptr;
    // The scan goes on after a match, as that is how a repeated key is noticed.
    for (auto& entry : *map_) {
        const auto* name = entry.key.get<std::string>();
        // Keys that are not text are skipped, not rejected.
        if (!name || *name != key) continue;
        if (found) return fail(fmt::format("duplicate field `{}`", key));
        found = &entry.value;
    }
    return found;
}

Result<Value*> Fields::required(std::string_view key) {
    auto found = optional(key);
    // A duplicate-key error from optional has no value, so it passes through unchanged.
    if (found && !*found) return fail(fmt::format("missing field `{}`", key));
    return found;
}

std::unexpected<Error> invalid_type(const Value& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

std::unexpected<Error> unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
    std::string list;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Three names give `a`, `b` or `c`; two give `a` or `b`.
        if (i) list += i + 1 == expected.size() ? " or " : ", ";
        list += fmt::format("`{}`", expected[i]);
    }
    return fail(fmt::format("unknown variant `{}`, expected {}", got, list));
}

namespace {

// Checks the range before narrowing, so nothing wraps. For i32, 2147483647 passes and 2147483648
// is an error. Negative n stands for -1 - n, so the limit there is also 2147483647, which yields
// -2147483648. An unsigned T refuses every Negative.
template <typename T>
Result<T> to_integer(const Value& value, std::string_view name) {
    if (const auto* u = value.get<std::uint64_t>()) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
        return fail(fmt::format("invalid value: integer `{}`, expected {}", *u, name));
    }
    if (const auto* n = value.get<Negative>()) {
        if constexpr (std::is_signed_v<T>) {
            // -1 - n >= min  <=>  n <= -1 - min
            const auto limit = static_cast<std::uint64_t>(-1 - static_cast<std::int64_t>(std::numeric_limits<T>::min()));
            if (n->n <= limit) return static_cast<T>(-1 - static_cast<std::int64_t>(n->n));
        }
        return fail(fmt::format("invalid value: {}, expected {}", value.describe(), name));
    }
    return invalid_type(value, name);
}

}  // namespace

Result<std::uint64_t> to_u64(const Value& value) { return to_integer<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> to_u32(const Value& value) { return to_integer<std::uint32_t>(value, "u32"); }
Result<std::int32_t> to_i32(const Value& value) { return to_integer<std::int32_t>(value, "i32"); }

Result<bool> to_bool(const Value& value) {
    if (const auto* b = value.get<bool>()) return *b;
    return invalid_type(value, "a boolean");
}

Result<std::string> take_text(Value& value) {
    if (auto* s = value.get<std::string>()) return std::move(*s);
    return invalid_type(value, "a string");
}

Result<std::vector<std::uint8_t>> take_bytes(Value& value) {
    if (auto* bytes = value.get<ByteArray>()) return std::move(bytes->bytes);
    if (auto* items = value.get<Array>()) {
        // The general form: an empty array, or integers written in longer heads.
        std::vector<std::uint8_t> bytes;
        bytes.reserve(items->size());
        for (const auto& item : *items) {
            const auto* u = item.get<std::uint64_t>();
            // A null pointer means the element is not an unsigned integer, and gets the type
            // error; 256 and above get the range error.
            if (!u || *u > 255) {
                if (!u) return invalid_type(item, "u8");
                return fail(fmt::format("invalid value: integer `{}`, expected u8", *u));
            }
            bytes.push_back(static_cast<std::uint8_t>(*u));
        }
        return bytes;
    }
    return invalid_type(value, "a sequence");
}

Result<std::vector<Value>> take_array(Value& value) {
    if (auto* items = value.get<Array>()) return std::move(*items);
    if (auto* bytes = value.get<ByteArray>()) {
        std::vector<Value> items;
        items.reserve(bytes->bytes.size());
        // Widens each byte back to an integer value, so callers see the same elements in either
        // form.
        for (const std::uint8_t b : bytes->bytes) items.emplace_back(std::uint64_t{b});
        return items;
    }
    return invalid_type(value, "a sequence");
}

}  // namespace tarnwick::cbor
