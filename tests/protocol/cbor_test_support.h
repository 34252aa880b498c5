#pragma once

// Helpers shared by the protocol tests: hex literals for expected octets, and a tiny
// CBOR builder for decoder inputs that the agent itself never writes (indefinite maps,
// unknown keys, reordered entries, wrong types).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/cbor_writer.h"

namespace tarnwick::test {

using Bytes = std::vector<std::uint8_t>;

// "A1 64 74" -> {0xA1, 0x64, 0x74}; blanks are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int pending = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n') continue;
        int nibble;
        if (c >= '0' && c <= '9') nibble = c - '0';
        else if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
        else throw std::invalid_argument("bad hex digit");
        if (pending < 0) {
            pending = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending << 4 | nibble));
            pending = -1;
        }
    }
    if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// A short text item written out by hand (header 0x60 + length), independent of the
// writer under test.
inline Bytes txt(std::string_view s) {
    if (s.size() >= 24) throw std::invalid_argument("txt() is for short strings");
    Bytes out(1 + s.size());
    out[0] = static_cast<std::uint8_t>(0x60 + s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[1 + i] = static_cast<std::uint8_t>(s[i]);
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compares as hex so that a mismatch shows both sides readably.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(::tarnwick::test::to_hex(actual), ::tarnwick::test::to_hex(expected))

// One CBOR item to feed a decoder. Literals convert implicitly: text, signed
// integers, booleans and nullptr (null).
class Item {
public:
    Item(const char* s) : write_([v = std::string(s)](cbor::Writer& w) { w.text(v); }) {}
    Item(std::string s) : write_([v = std::move(s)](cbor::Writer& w) { w.text(v); }) {}
    Item(int v) : write_([v](cbor::Writer& w) { w.signed_int(v); }) {}
    Item(std::int64_t v) : write_([v](cbor::Writer& w) { w.signed_int(v); }) {}
    Item(bool v) : write_([v](cbor::Writer& w) { w.boolean(v); }) {}
    Item(std::nullptr_t) : write_([](cbor::Writer& w) { w.null(); }) {}

    static Item unsigned_int(std::uint64_t v) {
        return Item([v](cbor::Writer& w) { w.unsigned_int(v); });
    }

    void write(cbor::Writer& w) const { write_(w); }

    explicit Item(std::function<void(cbor::Writer&)> write) : write_(std::move(write)) {}

private:
    std::function<void(cbor::Writer&)> write_;
};

struct Entry {
    Item key;
    Item value;
};

inline Item map(std::vector<Entry> entries) {
    return Item([e = std::move(entries)](cbor::Writer& w) {
        w.map_header(e.size());
        for (const auto& entry : e) {
            entry.key.write(w);
            entry.value.write(w);
        }
    });
}

inline Item indefinite_map(std::vector<Entry> entries) {
    return Item([e = std::move(entries)](cbor::Writer& w) {
        w.indefinite_map();
        for (const auto& entry : e) {
            entry.key.write(w);
            entry.value.write(w);
        }
        w.end_indefinite();
    });
}

inline Item array(std::vector<Item> items) {
    return Item([i = std::move(items)](cbor::Writer& w) {
        w.array_header(i.size());
        for (const auto& item : i) item.write(w);
    });
}

inline Bytes encode(const Item& item) {
    Bytes out;
    cbor::Writer w(out);
    item.write(w);
    return out;
}

}  // namespace tarnwick::test
