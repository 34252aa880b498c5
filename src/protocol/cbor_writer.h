#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::cbor {

// Appends CBOR items to a byte vector in the agent's profile: definite lengths, text
// keys, shortest integer heads, byte vectors as arrays of unsigned integers.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void unsigned_int(std::uint64_t value) { head(0, value); }
    // Non-negative values as major type 0, negative ones as major type 1 (-1 - n).
    void signed_int(std::int64_t value);
    void text(std::string_view value);
    void boolean(bool value) { out_.push_back(value ? 0xF5 : 0xF4); }
    void null() { out_.push_back(0xF6); }
    void array_header(std::uint64_t length) { head(4, length); }
    void map_header(std::uint64_t length) { head(5, length); }
    void indefinite_map() { out_.push_back(0xBF); }
    void end_indefinite() { out_.push_back(0xFF); }
    // A byte vector as an array with one unsigned integer per byte.
    void byte_array(std::span<const std::uint8_t> bytes);

    // A map key followed by the caller's value.
    void key(std::string_view name) { text(name); }

private:
    void head(std::uint8_t major, std::uint64_t value);
    std::vector<std::uint8_t>& out_;
};

// Starts a map of `entries` entries whose first is "type": `tag` (counted in `entries`).
inline void tagged_map(Writer& w, std::uint64_t entries, std::string_view tag) {
    w.map_header(entries);
    w.key("type");
    w.text(tag);
}

}  // namespace tarnwick::cbor
