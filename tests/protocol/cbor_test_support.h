#pragma once

// Helpers shared by the protocol tests: hex literals for expected octets, a tiny CBOR
// builder for decoder inputs that the agent itself never writes (indefinite maps,
// unknown keys, reordered entries, wrong types), and drivers for case tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/cbor_writer.h"
#include "protocol/infallible_serializable.h"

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

// ---- case table drivers -------------------------------------------------------------
//
// Each runs every row of a table under SCOPED_TRACE(row.name). A fatal failure ends the
// driver, not the calling test: wrap a call in ASSERT_NO_FATAL_FAILURE when more checks
// follow it that must not run after one.

// Rows for the drivers: an input that decodes to `expected`, or one that is refused
// with a message containing `error`.
template <typename T, typename Input = Item>
struct DecodeCase {
    const char* name;
    Input input;
    T expected;
};
template <typename Input = Item>
struct RejectCase {
    const char* name;
    Input input;
    const char* error;
};

// The usual decoder input: T::from_cbor_bytes of the row's item.
template <typename T>
auto from_item(const Item& input) {
    return T::from_cbor_bytes(encode(input));
}

// Every row's `input`, given to `decode`, succeeds with exactly the row's `expected`.
template <typename Cases, typename Decode>
void expect_decodes(const Cases& cases, Decode decode) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode(c.input);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, c.expected);
    }
}
template <typename T, typename Cases>
void expect_decodes(const Cases& cases) {
    expect_decodes(cases, from_item<T>);
}

// Every row's `input`, given to `decode`, fails with a message containing the row's `error`.
template <typename Cases, typename Decode>
void expect_rejects(const Cases& cases, Decode decode) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode(c.input);
        ASSERT_FALSE(decoded);
        EXPECT_THAT(decoded.error().to_string(), ::testing::HasSubstr(c.error));
    }
}
template <typename T, typename Cases>
void expect_rejects(const Cases& cases) {
    expect_rejects(cases, from_item<T>);
}

// What `actual` (a member pointer or a callable on the row) gives is exactly the row's `octets`.
template <typename Cases, typename Actual>
void expect_octets(const Cases& cases, Actual actual) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_BYTES(std::invoke(actual, c), c.octets);
    }
}

// The value that `value` (a member pointer or a callable on the row) picks encodes to
// exactly the row's `octets`.
template <typename Cases, typename Value>
void expect_encodes(const Cases& cases, Value value) {
    expect_octets(cases, [&value](const auto& c) { return to_cbor_bytes(std::invoke(value, c)); });
}

}  // namespace tarnwick::test
