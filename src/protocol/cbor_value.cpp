/*
 * Decodes one CBOR item from a byte span into a Value tree and refuses input with anything left
 * over. Decoder moves a single cursor forward; item reads the initial octet and hands over to the
 * reader for that major type, and arrays, maps and tags call item again one level deeper. Failures
 * travel back up as error results. Arrays of small integers take a shortcut into a compact byte
 * form, so code that reads arrays has to accept both forms.
 */
#include "protocol/cbor_value.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.h"

namespace tarnwick::cbor {
namespace {

// Also the prefix by which is_invalid_text recognises this error, so the message in item must keep
// starting with it.
constexpr std::string_view invalid_text = "invalid UTF-8 in text string";

// In the low five bits of an initial octet, 31 means that no length is given and a break octet
// ends the item.
constexpr std::uint8_t indefinite = 31;
constexpr std::uint8_t break_byte = 0xFF;

// Reads through pointers into the caller's input, which must outlive the decoder. set_begin has to
// be called before anything asks for an offset.
class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> input) : p_(input.data()), end_(input.data() + input.size()) {}

    Result<Value> item(int depth) {
        if (p_ == end_) return eof();
        const std::uint8_t initial = *p_++;
        // The top three bits are the major type and the rest the additional information: 0x82
        // splits into 4 and 2, an array of two elements.
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1F;
        // Only arrays, maps and tags open a level; `depth` counts the levels around this
        // item, so a scalar inside the deepest allowed container is still fine.
        if (major >= 4 && major <= 6 && depth >= max_depth) {
            return fail(fmt::format("nesting deeper than {} levels", max_depth));
        }
        // Handled before the argument is read, because here the low bits select a simple value or
        // a float width, not a length.
        if (major == 7) return simple(info);
        std::uint64_t arg = 0;
        const bool indef = info == indefinite;
        if (!indef) {
            auto a = argument(info);
            if (!a) return std::unexpected(a.error());
            arg = *a;
        } else if (major == 0 || major == 1 || major == 6) {
            return fail(fmt::format("invalid indefinite length for major type {} at offset {}", major, offset() - 1));
        }
        switch (major) {
            case 0: return Value(arg);
            // Holds n for the number -1 - n, so 0x20 gives n = 0, meaning -1. This covers values
            // down to -2^64, which no 64-bit signed type can hold.
            case 1: return Value(Negative{arg});
            case 2: {
                auto bytes = indef ? chunked(2) : string_bytes(arg);
                if (!bytes) return std::unexpected(bytes.error());
                return Value(ByteString{std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
            }
            case 3: {
                auto bytes = indef ? chunked(3) : string_bytes(arg);
                if (!bytes) return std::unexpected(bytes.error());
                std::string s(bytes->begin(), bytes->end());
                // Checked on the joined text, so a character split across two chunks is accepted.
                if (!is_valid_utf8(s)) return fail(fmt::format("{} before offset {}", invalid_text, offset()));
                return Value(std::move(s));
            }
            case 4: return array(indef, arg, depth);
            case 5: return map(indef, arg, depth);
            default:  // tag: its content stands for the whole item
                // The tag number is dropped. Counting a level for each tag keeps a long chain of
                // them from recursing without limit.
                return item(depth + 1);
        }
    }

    bool at_end() const { return p_ == end_; }
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    void set_begin(const std::uint8_t* b) { begin_ = b; }

private:
    static std::unexpected<Error> eof() { return fail("unexpected end of input"); }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // Values below 24 sit in the initial octet itself; 24 to 27 announce 1, 2, 4 or 8 further
    // octets, highest first. So 0x19 0x01 0xF4 has info 25, reads two octets and gives 500.
    // Callers deal with 31 beforehand, which leaves 28 to 30 as the values refused here.
    Result<std::uint64_t> argument(std::uint8_t info) {
        if (info < 24) return info;
        if (info > 27) return fail(fmt::format("invalid additional information {} at offset {}", info, offset() - 1));
        const std::size_t n = std::size_t{1} << (info - 24);
        if (remaining() < n) return eof();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
        p_ += n;
        return v;
    }

    Result<Value> simple(std::uint8_t info) {
        switch (info) {
            case 20: return Value(false);
            case 21: return Value(true);
            // Null and undefined both become Null, so readers cannot tell them apart.
            case 22:
            case 23: return Value(Null{});
            case 25: {
                if (remaining() < 2) return eof();
                const std::uint16_t h = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
                p_ += 2;
                return Value(half_to_double(h));
            }
            case 26: {
                auto bits = argument(26);
                if (!bits) return std::unexpected(bits.error());
                return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits))));
            }
            case 27: {
                auto bits = argument(27);
                if (!bits) return std::unexpected(bits.error());
                return Value(std::bit_cast<double>(*bits));
            }
            case 31: return fail(fmt::format("unexpected break at offset {}", offset() - 1));
            default: return fail(fmt::format("unsupported simple value {} at offset {}", info, offset() - 1));
        }
    }

    // Exponent 0 holds zero and the subnormals, with no implicit leading bit. Otherwise 1024
    // restores that bit: 0x3E00 has exponent 15 and mantissa 512, so 1536 * 2^-10 = 1.5.
    static double half_to_double(std::uint16_t h) {
        const int exponent = (h >> 10) & 0x1F;
        const int mantissa = h & 0x3FF;
        double v;
        if (exponent == 0) v = std::ldexp(mantissa, -24);
        else if (exponent != 31) v = std::ldexp(mantissa + 1024, exponent - 25);
        else v = mantissa == 0 ? INFINITY : NAN;
        // Negating at the end keeps the sign of zero as well.
        return (h & 0x8000) ? -v : v;
    }

    Result<std::span<const std::uint8_t>> string_bytes(std::uint64_t length) {
        // Compared as a 64-bit number before the cast and the pointer step, so a huge length is
        // refused and never moves the cursor past the end.
        if (length > remaining()) return eof();
        std::span<const std::uint8_t> s(p_, static_cast<std::size_t>(length));
        p_ += length;
        return s;
    }

    // An indefinite-length string: definite chunks of the same major type until break.
    Result<std::span<const std::uint8_t>> chunked(std::uint8_t major) {
        // The returned span views this buffer and holds only until the next chunked string is
        // read; item copies it out at once.
        chunk_buffer_.clear();
        for (;;) {
            if (p_ == end_) return eof();
            if (*p_ == break_byte) {
                ++p_;
                return std::span<const std::uint8_t>(chunk_buffer_);
            }
            const std::uint8_t initial = *p_++;
            // A chunk may not itself have an indefinite length, so chunks never nest.
            if ((initial >> 5) != major || (initial & 0x1F) == indefinite) {
                return fail(fmt::format("invalid chunk in indefinite-length string at offset {}", offset() - 1));
            }
            auto length = argument(initial & 0x1F);
            if (!length) return std::unexpected(length.error());
            auto chunk = string_bytes(*length);
            if (!chunk) return std::unexpected(chunk.error());
            chunk_buffer_.insert(chunk_buffer_.end(), chunk->begin(), chunk->end());
        }
    }

    // Byte vectors dominate the traffic; they are read straight into one buffer. Any
    // other element falls back to the general path from the array's start.
    bool try_byte_array(bool indef, std::uint64_t length, Value& out) {
        // Works on a copy of the cursor, so returning false leaves p_ at the first element for the
        // general path.
        const std::uint8_t* p = p_;
        std::vector<std::uint8_t> bytes;
        if (!indef) {
            // An empty array is left to the general path and becomes an Array, as does an empty
            // indefinite one below.
            if (length == 0 || length > remaining()) return false;
            bytes.resize(static_cast<std::size_t>(length));
            std::uint8_t* dst = bytes.data();
            std::uint8_t* const dst_end = dst + length;
            while (dst != dst_end) {
                // The length test above allows one octet per element, but an element can take two,
                // so the end must be checked again.
                if (p == end_) return false;
                const std::uint8_t b = *p;
                // Below 24 the octet is the number itself, and 24 puts it in the next octet: 0x01
                // 0x18 0xC8 gives 1 and 200. Anything else, even a small number in a longer head,
                // gives up the shortcut.
                if (b < 24) {
                    *dst++ = b;
                    p += 1;
                } else if (b == 24 && end_ - p >= 2) {
                    *dst++ = p[1];
                    p += 2;
                } else {
                    return false;
                }
            }
        } else {
            for (;;) {
                if (p == end_) return false;
                const std::uint8_t b = *p;
                if (b == break_byte) {
                    ++p;
                    break;
                }
                if (b < 24) {
                    bytes.push_back(b);
                    p += 1;
                } else if (b == 24 && end_ - p >= 2) {
                    bytes.push_back(p[1]);
                    p += 2;
                } else {
                    return false;
                }
            }
            if (bytes.empty()) return false;
        }
        // The cursor moves only once the whole array has been accepted.
        p_ = p;
        out = Value(ByteArray{std::move(bytes)});
        return true;
    }

    Result<Value> array(bool indef, std::uint64_t length, int depth) {
        Value fast;
        if (try_byte_array(indef, length, fast)) return fast;
        Array items;
        if (!indef) {
            // Every element takes at least one octet, so the input bounds the reservation.
            if (length > remaining()) return eof();
            items.reserve(static_cast<std::size_t>(length));
        }
        for (std::uint64_t i = 0; indef || i < length; ++i) {
            if (indef) {
                if (p_ == end_) return eof();
                if (*p_ == break_byte) {
                    ++p_;
                    break;
                }
            }
            // An element that fails ends the whole array, and the elements read so far are
            // discarded.
            auto element = item(depth + 1);
            if (!element) return std::unexpected(element.error());
            items.push_back(std::move(*element));
        }
        return Value(std::move(items));
    }

    Result<Value> map(bool indef, std::uint64_t length, int depth) {
        Map entries;
        if (!indef) {
            // An entry needs at least two octets, so 9 remaining octets allow 4 entries and a
            // count of 5 fails before anything is reserved. Halving the remainder avoids the
            // overflow that doubling the length could cause.
            if (length > remaining() / 2) return eof();
            entries.reserve(static_cast<std::size_t>(length));
        }
        for (std::uint64_t i = 0; indef || i < length; ++i) {
            if (indef) {
                if (p_ == end_) return eof();
                // A break is accepted only where a key would start. In place of a value it reaches
                // item, which reports it as unexpected.
                if (*p_ == break_byte) {
                    ++p_;
                    break;
                }
            }
            auto key = item(depth + 1);
            if (!key) return std::unexpected(key.error());
            auto value = item(depth + 1);
            if (!value) return std::unexpected(value.error());
            // Entries keep their input order and repeated keys are stored; Fields reports a
            // duplicate when that key is looked up.
            entries.push_back(MapEntry{std::move(*key), std::move(*value)});
        }
        return Value(std::move(entries));
    }

    const std::uint8_t* begin_ = nullptr;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::vector<std::uint8_t> chunk_buffer_;
};

}  // namespace

// Supplies the "got" part of type errors. ByteArray and Array share one wording, so the choice of
// form does not show in messages.
std::string Value::describe() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) return "null";
            else if constexpr (std::is_same_v<T, bool>) return fmt::format("boolean `{}`", v);
            else if constexpr (std::is_same_v<T, std::uint64_t>) return fmt::format("integer `{}`", v);
            else if constexpr (std::is_same_v<T, Negative>) {
                // -1 - n, printed without overflowing for n = 2^64 - 1.
                if (v.n < (std::uint64_t{1} << 63)) return fmt::format("integer `{}`", -1 - static_cast<std::int64_t>(v.n));
                // From n = 2^63 on, -1 - n no longer fits a signed 64-bit integer, so n + 1 is
                // computed in 128 bits behind a written minus sign. The largest n prints as
                // -18446744073709551616.
                return fmt::format("integer `-{}`", static_cast<unsigned __int128>(v.n) + 1);
            } else if constexpr (std::is_same_v<T, double>) return fmt::format("floating point `{}`", v);
            else if constexpr (std::is_same_v<T, ByteString>) return "byte array";
            else if constexpr (std::is_same_v<T, std::string>) return fmt::format("string \"{}\"", v);
            else if constexpr (std::is_same_v<T, ByteArray> || std::is_same_v<T, Array>) return "sequence";
            else return "map";
        },
        storage_);
}

Result<Value> decode(std::span<const std::uint8_t> input) {
    Decoder decoder(input);
    decoder.set_begin(input.data());
    auto value = decoder.item(0);
    if (!value) return value;
    // Exactly one item is expected, so octets after it are an error even when the item itself is
    // valid.
    if (!decoder.at_end()) return fail(fmt::format("trailing data at offset {}", decoder.offset()));
    return value;
}

// Tests the root error, so the answer stays the same when outer layers have wrapped it.
bool is_invalid_text(const Error& error) { return error.root().message().starts_with(invalid_text); }

}  // namespace tarnwick::cbor
