#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tarnwick::cbor {

struct MapEntry;
class Value;

struct Null {
    friend bool operator==(Null, Null) = default;
};
// A negative integer -1 - n, kept as n so that the full 64-bit range fits.
struct Negative {
    std::uint64_t n;
    friend bool operator==(Negative, Negative) = default;
};
// A CBOR byte string (major type 2).
struct ByteString {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ByteString&, const ByteString&) = default;
};
// An array whose every element is an unsigned integer below 256: the profile's byte
// vector, held contiguously instead of as one value per byte.
struct ByteArray {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ByteArray&, const ByteArray&) = default;
};
using Array = std::vector<Value>;
using Map = std::vector<MapEntry>;

// A decoded CBOR item. Tags are dropped; "undefined" reads as null.
class Value {
public:
    using Storage =
        std::variant<Null, bool, std::uint64_t, Negative, double, ByteString, std::string, ByteArray, Array, Map>;

    Value() = default;
    template <typename T>
        requires std::is_constructible_v<Storage, T&&>
    Value(T&& v) : storage_(std::forward<T>(v)) {}

    const Storage& storage() const { return storage_; }
    Storage& storage() { return storage_; }

    template <typename T>
    const T* get() const { return std::get_if<T>(&storage_); }
    template <typename T>
    T* get() { return std::get_if<T>(&storage_); }

    bool is_null() const { return std::holds_alternative<Null>(storage_); }

    // A short description for error messages, e.g. "integer `-1`", "string \"x\"", "map".
    std::string describe() const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    Storage storage_;
};

struct MapEntry {
    Value key;
    Value value;
    friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// Deepest nesting of arrays, maps and tags that the decoder accepts.
inline constexpr int max_depth = 128;

// Decodes exactly one item that fills the whole input: octets left after it are an
// error. Never reads past the input and never allocates more than the input can fill.
Result<Value> decode(std::span<const std::uint8_t> input);

// Whether decode() failed on a text string that is not UTF-8, the input being otherwise
// readable up to there.
bool is_invalid_text(const Error& error);

}  // namespace tarnwick::cbor
