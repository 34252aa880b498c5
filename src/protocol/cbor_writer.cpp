#include "protocol/cbor_writer.h"

#include <cstring>

namespace tarnwick::cbor {

void Writer::head(std::uint8_t major, std::uint64_t value) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    std::uint8_t buf[9];
    std::size_t n;
    if (value < 24) {
        buf[0] = static_cast<std::uint8_t>(m | value);
        n = 1;
    } else if (value <= 0xFF) {
        buf[0] = m | 24;
        buf[1] = static_cast<std::uint8_t>(value);
        n = 2;
    } else if (value <= 0xFFFF) {
        buf[0] = m | 25;
        buf[1] = static_cast<std::uint8_t>(value >> 8);
        buf[2] = static_cast<std::uint8_t>(value);
        n = 3;
    } else if (value <= 0xFFFFFFFFull) {
        buf[0] = m | 26;
        for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        n = 5;
    } else {
        buf[0] = m | 27;
        for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
        n = 9;
    }
    out_.insert(out_.end(), buf, buf + n);
}

void Writer::signed_int(std::int64_t value) {
    if (value >= 0) {
        head(0, static_cast<std::uint64_t>(value));
    } else {
        head(1, static_cast<std::uint64_t>(-1 - value));
    }
}

void Writer::text(std::string_view value) {
    head(3, value.size());
    out_.insert(out_.end(), value.begin(), value.end());
}

void Writer::byte_array(std::span<const std::uint8_t> bytes) {
    head(4, bytes.size());
    // Worst case two octets per byte; one spare octet lets the loop store both octets
    // unconditionally and advance by one or two, which keeps it free of branches.
    const std::size_t start = out_.size();
    out_.resize(start + 2 * bytes.size() + 1);
    std::uint8_t* p = out_.data() + start;
    for (const std::uint8_t b : bytes) {
        const std::uint32_t wide = b >= 24;
        // Little-endian pair {0x18, b} for a wide byte, {b, junk} for a narrow one; one
        // 16-bit store avoids partial-register merges in the loop.
        const std::uint16_t pair = static_cast<std::uint16_t>(wide ? (0x18u | (std::uint32_t{b} << 8)) : b);
        std::memcpy(p, &pair, 2);
        p += 1 + wide;
    }
    out_.resize(static_cast<std::size_t>(p - out_.data()));
}

}  // namespace tarnwick::cbor
