/*
 * Drives the CBOR writer, the decoder and the typed field helpers from literal octets written as
 * hex. Writer tests run a callable against a fresh buffer and compare it octet for octet. Decoder
 * tests compare decoded values and error text, and also bound how much memory and how much nesting
 * a hostile length or depth can cost. The field tests start from a decoded Value, so they depend
 * on the forms the decoder picks, such as a compact ByteArray for small integers. The allocation
 * test relies on per-thread probe state, so only one probe may be alive at a time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "allocation_probe.h"
#include "cbor_test_support.h"
#include "protocol/cbor_fields.h"
#include "protocol/cbor_value.h"
#include "protocol/cbor_writer.h"

namespace tarnwick::cbor {
namespace {

using test::Bytes;
using test::hex;
using ::testing::HasSubstr;

// Binds a Writer to an empty buffer, lets f write to it and returns the octets. The Writer is
// still alive when out is returned, so whatever f wrote must already be in the buffer by then.
template <typename F>
Bytes written(F&& f) {
    Bytes out;
    Writer w(out);
    f(w);
    return out;
}

// ---- writer ----------------------------------------------------------------------

struct HeadCase {
    std::uint64_t value;
    const char* octets;
};

// A value up to 23 sits in the low five bits of the initial octet; above that the argument takes
// 1, 2, 4 or 8 big-endian octets. The cases straddle each switch, such as 255 and 256. For
// example, 300 is 0x012C, so it needs two octets after 0x19.
TEST(CborWriter, UnsignedIntegersUseTheShortestHead) {
    const HeadCase cases[] = {
        {0, "00"},
        {23, "17"},
        {24, "18 18"},
        {255, "18 FF"},
        {256, "19 01 00"},
        {300, "19 01 2C"},
        {65535, "19 FF FF"},
        {65536, "1A 00 01 00 00"},
        {4294967295u, "1A FF FF FF FF"},
        {4294967296u, "1B 00 00 00 01 00 00 00 00"},
        {std::numeric_limits<std::uint64_t>::max(), "1B FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_BYTES(written([&](Writer& w) { w.unsigned_int(c.value); }), hex(c.octets));
    }
}

// A negative n is sent as major type 1 with argument -1 - n. So -24 has argument 23 and becomes
// 0x20 + 0x17 = 37, while -257 has argument 256 and needs 39 01 00. The most negative int64 has
// argument 2^63 - 1, which fits, whereas plain negation would overflow.
TEST(CborWriter, SignedIntegersUseMajorTypeOneWhenNegative) {
    const struct {
        std::int64_t value;
        const char* octets;
    } cases[] = {
        {0, "00"},
        {1000, "19 03 E8"},
        {-1, "20"},
        {-24, "37"},
        {-25, "38 18"},
        {-240, "38 EF"},
        {-257, "39 01 00"},
        {std::numeric_limits<std::int32_t>::min(), "3A 7F FF FF FF"},
        {std::numeric_limits<std::int32_t>::max(), "1A 7F FF FF FF"},
        {std::numeric_limits<std::int64_t>::min(), "3B 7F FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_BYTES(written([&](Writer& w) { w.signed_int(c.value); }), hex(c.octets));
    }
}

// The top three bits hold the major type and the low five follow the integer rules. Length 24
// therefore gives 0x60 + 0x18 = 78 18 for text and 98 18 for an array, and 300 entries give B9 01
// 2C for a map. The array and map calls write only the head; the elements are up to the caller.
TEST(CborWriter, HeadersOfStringsArraysAndMapsShareTheIntegerForms) {
    EXPECT_BYTES(written([](Writer& w) { w.text(""); }), hex("60"));
    EXPECT_BYTES(written([](Writer& w) { w.text(std::string(24, 'a')); }),
                 test::cat({hex("78 18"), Bytes(24, 'a')}));
    EXPECT_BYTES(written([](Writer& w) { w.array_header(24); }), hex("98 18"));
    EXPECT_BYTES(written([](Writer& w) { w.map_header(300); }), hex("B9 01 2C"));
    // Writing these in one go shows that each call adds exactly one octet with nothing in between.
    // BF opens a map without a count and FF is the break that closes it.
    EXPECT_BYTES(written([](Writer& w) {
                     w.boolean(false);
                     w.boolean(true);
                     w.null();
                     w.indefinite_map();
                     w.end_indefinite();
                 }),
                 hex("F4 F5 F6 BF FF"));
}

// The head is that of an array (0x82), not of a byte string (0x42). Each byte is an integer of its
// own, so 0x05 takes one octet and 0x20, being 32, takes two.
TEST(CborWriter, ByteVectorsAreArraysOfOneIntegerPerByte) {
    EXPECT_BYTES(written([](Writer& w) { w.byte_array({}); }), hex("80"));
    EXPECT_BYTES(written([](Writer& w) { w.byte_array(Bytes{0x05, 0x20}); }), hex("82 05 18 20"));
    // 23 is the last value that fits in the initial octet.
    EXPECT_BYTES(written([](Writer& w) { w.byte_array(Bytes{0, 23, 24, 255}); }), hex("84 00 17 18 18 18 FF"));

    // Appending after existing content must keep it and leave no spare octet behind.
    Bytes out{0xAA};
    Writer w(out);
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    w.byte_array(all);
    // Marks where the next write lands, so slack left after the array would show up in the size.
    w.null();
    // One existing octet, a 3-octet head for 256 elements, 24 values of one octet, 232 values of
    // two, and the null: 493 in all. This is an ASSERT because the indexing and the subspan below
    // depend on the size.
    ASSERT_EQ(out.size(), 1 + 3 + 24 + 2 * 232 + 1);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_BYTES(Bytes(out.begin() + 1, out.begin() + 4), hex("99 01 00"));
    EXPECT_EQ(out.back(), 0xF6);
    // Leaves out the leading 0xAA and the closing null, as decode takes exactly one item and
    // rejects whatever follows it.
    auto decoded = decode(std::span(out).subspan(1, out.size() - 2));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, Value(ByteArray{all}));
}

// ---- decoder: accepted items ------------------------------------------------------

Map one_entry(const char* key, Value value) { return Map{MapEntry{std::string(key), std::move(value)}}; }

// Negative holds the raw argument, so Negative{0} is -1 and the range reaches down to -2^64,
// beyond int64. All float widths become double. An array becomes a ByteArray only if it is
// non-empty and all its elements are integers up to 255; one other element turns the whole array
// into an Array, including the elements already read. An empty array is an Array.
TEST(CborDecoder, DecodesEveryItemKind) {
    // Inputs are in hex.
    const test::DecodeCase<Value, const char*> cases[] = {
        {"zero", "00", std::uint64_t{0}},
        {"longest unsigned", "1B FF FF FF FF FF FF FF FF", std::numeric_limits<std::uint64_t>::max()},
        {"non-shortest head", "19 00 05", std::uint64_t{5}},
        {"minus one", "20", Negative{0}},
        {"most negative", "3B FF FF FF FF FF FF FF FF", Negative{std::numeric_limits<std::uint64_t>::max()}},
        {"false", "F4", false},
        {"true", "F5", true},
        {"null", "F6", Null{}},
        {"undefined reads as null", "F7", Null{}},
        {"half float", "F9 3E 00", 1.5},
        {"single float", "FA 3F C0 00 00", 1.5},
        {"double float", "FB 3F F8 00 00 00 00 00 00", 1.5},
        {"empty text", "60", std::string()},
        {"text", "63 61 62 63", std::string("abc")},
        {"chunked text", "7F 62 61 62 61 63 FF", std::string("abc")},
        {"multi-byte UTF-8", "62 C3 A9", std::string("\xC3\xA9")},
        {"byte string", "42 01 02", ByteString{{1, 2}}},
        {"chunked byte string", "5F 41 01 40 41 02 FF", ByteString{{1, 2}}},
        {"tag is dropped", "C1 1A 00 01 00 00", std::uint64_t{65536}},
        {"byte vector", "82 05 18 20", ByteArray{{0x05, 0x20}}},
        {"indefinite byte vector", "9F 05 18 20 FF", ByteArray{{0x05, 0x20}}},
        {"empty array", "80", Array{}},
        {"empty indefinite array", "9F FF", Array{}},
        {"element above 255 falls back", "82 18 FF 19 01 00", Array{std::uint64_t{255}, std::uint64_t{256}}},
        {"mixed elements fall back", "83 01 F5 61 61", Array{std::uint64_t{1}, true, std::string("a")}},
        {"definite map", "A1 61 61 01", one_entry("a", std::uint64_t{1})},
        {"indefinite map", "BF 61 61 01 FF", one_entry("a", std::uint64_t{1})},
        {"empty indefinite map", "BF FF", Map{}},
        {"non-text key kept", "A1 01 02", Map{MapEntry{std::uint64_t{1}, std::uint64_t{2}}}},
        {"nested", "A1 61 61 82 80 A0", one_entry("a", Array{Array{}, Map{}})},
    };
    // The octets from hex are a temporary, gone once decode returns, so a decoded value must not
    // point into its input.
    test::expect_decodes(cases, [](const char* octets) { return decode(hex(octets)); });
}

// A half float has one sign bit, five exponent bits and ten fraction bits. 0x0001 is the smallest
// subnormal, 2^-14 * 2^-10 = 2^-24, which a double holds exactly, so plain equality is enough.
TEST(CborDecoder, HalfFloatsCoverSubnormalsAndSpecials) {
    auto smallest = decode(hex("F9 00 01"));
    ASSERT_TRUE(smallest);
    EXPECT_EQ(*smallest->get<double>(), std::ldexp(1.0, -24));
    auto negative_infinity = decode(hex("F9 FC 00"));
    ASSERT_TRUE(negative_infinity);
    EXPECT_EQ(*negative_infinity->get<double>(), -INFINITY);
    auto nan = decode(hex("F9 7E 00"));
    ASSERT_TRUE(nan);
    // NaN is unequal to itself, so it needs isnan and could not be checked by comparing values.
    EXPECT_TRUE(std::isnan(*nan->get<double>()));
}

// ---- decoder: rejected input ------------------------------------------------------

TEST(CborDecoder, RejectsMalformedInputWithADescription) {
    // Offsets count from zero: in 00 00 the first item ends after one octet, so the trailing data
    // is at offset 1. A chunk must be a definite-length string of the same major type as its
    // parent. In the UTF-8 cases, C3 needs a continuation octet and 28 is not one, C0 80 is a
    // two-octet form of U+0000, and ED A0 80 is U+D800.
    const test::RejectCase<Bytes> cases[] = {
        {"empty input", {}, "unexpected end of input"},
        {"missing argument octet", hex("18"), "unexpected end of input"},
        {"short 8-byte argument", hex("1B 00 00 00"), "unexpected end of input"},
        {"short text", hex("62 61"), "unexpected end of input"},
        {"short array", hex("82 01"), "unexpected end of input"},
        {"byte vector cut after 0x18", hex("82 01 18"), "unexpected end of input"},
        {"short map", hex("A2 61 61 01"), "unexpected end of input"},
        {"map key without value", hex("A1 61 61"), "unexpected end of input"},
        {"unterminated indefinite map", hex("BF 61 61 01"), "unexpected end of input"},
        {"unterminated indefinite array", hex("9F 01"), "unexpected end of input"},
        {"unterminated chunked text", hex("7F 61 61"), "unexpected end of input"},
        {"short half float", hex("F9 3E"), "unexpected end of input"},
        {"trailing octet", hex("00 00"), "trailing data at offset 1"},
        {"trailing octet after map", hex("A1 61 61 01 F6"), "trailing data at offset 4"},
        {"lone break", hex("FF"), "unexpected break"},
        {"break as map value", hex("BF 61 61 FF"), "unexpected break"},
        {"break in definite array", hex("82 01 FF"), "unexpected break"},
        {"reserved additional information", hex("1C"), "invalid additional information"},
        {"indefinite integer", hex("1F"), "invalid indefinite length"},
        {"indefinite negative", hex("3F"), "invalid indefinite length"},
        {"indefinite tag", hex("DF 00"), "invalid indefinite length"},
        {"text chunk of bytes", hex("7F 41 61 FF"), "invalid chunk"},
        {"nested indefinite chunk", hex("5F 5F FF FF"), "invalid chunk"},
        {"invalid UTF-8", hex("62 C3 28"), "invalid UTF-8"},
        {"overlong UTF-8", hex("62 C0 80"), "invalid UTF-8"},
        {"UTF-16 surrogate", hex("63 ED A0 80"), "invalid UTF-8"},
        {"UTF-8 cut short", hex("61 C3"), "invalid UTF-8"},
        {"one-octet simple value", hex("F8 20"), "unsupported simple value"},
    };
    test::expect_rejects(cases, [](const Bytes& input) { return decode(input); });
}

// Keeps the probe's own check allocation from being optimised away.
void* volatile escape;

// The sizes fail in different ways. A reservation for 2^60 or 2^64-1 elements could overflow when
// multiplied by the element size or throw, but one for 2^24 would probably succeed, and only the
// probe would notice it. In A2 01 02 03 the second entry has a key and no value.
TEST(CborDecoder, LengthFieldsBeyondTheInputFailWithoutAllocatingForThem) {
    const struct {
        const char* name;
        const char* octets;
    } cases[] = {
        {"array of 2^60", "9B 10 00 00 00 00 00 00 00 01 02 03"},
        {"array of 2^64-1", "9B FF FF FF FF FF FF FF FF 01 02 03"},
        {"array of 2^24", "9A 01 00 00 00 01 02 03"},
        {"array of 2^24 in an array", "81 9A 01 00 00 00 01 02 03"},
        {"map of 2^60", "BB 10 00 00 00 00 00 00 00 01 02 03"},
        {"map of 2^24", "BA 01 00 00 00 01 02 03"},
        {"map one entry too long", "A2 01 02 03"},
        {"text of 2^60", "7B 10 00 00 00 00 00 00 00 61 62 63"},
        {"text of 2^24", "7A 01 00 00 00 61 62 63"},
        {"byte string of 2^60", "5B 10 00 00 00 00 00 00 00 01 02 03"},
        {"chunk of 2^24", "5F 5A 01 00 00 00 01 FF"},
    };
    {
        // The bound below only means something if the probe sees this thread's requests.
        test::AllocationProbe probe;
        Bytes big(1 << 20);
        escape = big.data();
        // At least, not equal, because a container may request more than its contents need. The
        // braces end this probe before the loop starts its own; they share one flag and one
        // maximum per thread.
        ASSERT_GE(probe.largest(), std::size_t{1} << 20);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built before the probe starts, so the test's own buffer is not counted.
        const Bytes input = hex(c.octets);
        // Declared outside the inner block so the result outlives the probe. The placeholder error
        // is overwritten by decode.
        Result<Value> value = fail("not run");
        std::size_t largest;
        {
            test::AllocationProbe probe;
            value = decode(input);
            // Copied out while only decode has run, so the message strings and matchers below
            // cannot raise the figure.
            largest = probe.largest();
        }
        ASSERT_FALSE(value);
        EXPECT_THAT(value.error().to_string(), HasSubstr("unexpected end of input"));
        // Leaves room for small requests such as error text, yet is far below the 16 MiB that 2^24
        // elements would take even at one octet each.
        EXPECT_LT(largest, 1024u);
    }
}

// Repeats the opening octets of a level and then adds the innermost item, so nested(2, "81", "00")
// is 81 81 00. For maps, A1 61 61 opens one entry with key "a" and the next level is its value.
// Indefinite levels are left open; the caller appends their breaks.
Bytes nested(std::size_t levels, const char* level, const char* innermost) {
    Bytes out;
    const Bytes one = hex(level);
    for (std::size_t i = 0; i < levels; ++i) out.insert(out.end(), one.begin(), one.end());
    const Bytes last = hex(innermost);
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// Containers count towards the limit and scalars do not: 127 arrays around an empty array make 128
// levels, as do 128 arrays around an integer. The indefinite case closes its innermost array
// itself and adds 127 breaks for the others. The 100000-level inputs would threaten the stack of a
// recursive decoder without a limit, and a long run of tags is refused too, although tags are
// dropped from the result.
TEST(CborDecoder, AcceptsNestingOf128LevelsAndRejectsDeeper) {
    const struct {
        const char* name;
        Bytes input;
        bool accepted;
    } cases[] = {
        {"128 arrays, innermost empty", nested(127, "81", "80"), true},
        {"128 arrays around an integer", nested(128, "81", "00"), true},
        {"128 indefinite arrays", test::cat({nested(127, "9F", "9F FF"), Bytes(127, 0xFF)}), true},
        {"128 maps", nested(127, "A1 61 61", "A0"), true},
        {"129 arrays, innermost empty", nested(128, "81", "80"), false},
        {"129 arrays around an integer", nested(129, "81", "00"), false},
        {"129 maps", nested(128, "A1 61 61", "A0"), false},
        {"far too deep", nested(100000, "81", "00"), false},
        {"far too many tags", nested(100000, "C1", "00"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = decode(c.input);
        if (c.accepted) {
            EXPECT_TRUE(value) << value.error();
        } else {
            ASSERT_FALSE(value);
            EXPECT_THAT(value.error().to_string(), HasSubstr("nesting"));
        }
    }
}

// ---- typed field access -----------------------------------------------------------

Value decoded(const test::Item& item) {
    auto value = decode(test::encode(item));
    // gtest's ASSERT macros need a function returning void, so a failed decode is thrown and
    // reported as a failure of the calling test.
    if (!value) throw std::runtime_error(value.error().to_string());
    return std::move(*value);
}

// The integer key must be passed over without an error, and y appears twice on purpose. The name
// given to Fields::of shows up in the type error at the end.
TEST(CborFields, LooksUpTextKeysAndNamesWhatIsMissingOrRepeated) {
    Value value = decoded(test::map({{1, "not a text key"}, {"x", 5}, {"y", "b"}, {"y", "c"}}));
    auto fields = Fields::of(value, "struct Point");
    ASSERT_TRUE(fields);

    auto x = fields->required("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(**x, Value(std::uint64_t{5}));

    auto absent = fields->optional("z");
    ASSERT_TRUE(absent);
    // Absence is a success holding a null pointer, so callers must check both the result and the
    // pointer.
    EXPECT_EQ(*absent, nullptr);

    auto missing = fields->required("z");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `z`");

    // The repeat is reported when y itself is looked up: creating the fields and reading x both
    // succeeded on the same map.
    auto repeated = fields->optional("y");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().to_string(), "duplicate field `y`");

    Value not_a_map = decoded(test::array({1}));
    auto wrong = Fields::of(not_a_map, "struct Point");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "invalid type: sequence, expected struct Point");
}

// A wrong kind of item gives "invalid type", while an integer that does not fit gives "invalid
// value" with the number spelled out. Booleans and null are not converted to integers.
TEST(CborFields, IntegerConversionsCheckTheTargetRange) {
    const auto u32_max = test::Item::unsigned_int(4294967295u);
    const auto u32_over = test::Item::unsigned_int(4294967296u);
    const auto u64_max = test::Item::unsigned_int(std::numeric_limits<std::uint64_t>::max());

    EXPECT_EQ(to_u32(decoded(u32_max)).value(), 4294967295u);
    EXPECT_EQ(to_u32(decoded(u32_over)).error().to_string(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(to_u32(decoded(-1)).error().to_string(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(to_u32(decoded("1")).error().to_string(), "invalid type: string \"1\", expected u32");
    EXPECT_FALSE(to_u32(decoded(true)));

    EXPECT_EQ(to_u64(decoded(u64_max)).value(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(to_u64(decoded(-1)));

    EXPECT_EQ(to_i32(decoded(std::numeric_limits<std::int32_t>::min())).value(),
              std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(to_i32(decoded(std::numeric_limits<std::int32_t>::max())).value(),
              std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(to_i32(decoded(-240)).value(), -240);
    // One step below the range. It is encoded with argument 2147483648, while the lowest i32 has
    // argument 2147483647, so a bound on the argument must stop there.
    EXPECT_EQ(to_i32(decoded(std::int64_t{-2147483649})).error().to_string(),
              "invalid value: integer `-2147483649`, expected i32");
    EXPECT_EQ(to_i32(decoded(std::int64_t{2147483648})).error().to_string(),
              "invalid value: integer `2147483648`, expected i32");
    // The most negative CBOR integer, -2^64, must be described without overflowing.
    EXPECT_EQ(to_i32(decode(hex("3B FF FF FF FF FF FF FF FF")).value()).error().to_string(),
              "invalid value: integer `-18446744073709551616`, expected i32");
    EXPECT_FALSE(to_i32(decoded(nullptr)));
}

TEST(CborFields, ByteVectorsAcceptEitherArrayFormAndOnlyBytes) {
    Value fast = decode(hex("82 05 18 20")).value();
    EXPECT_EQ(take_bytes(fast).value(), (Bytes{0x05, 0x20}));
    Value long_heads = decode(hex("82 19 00 05 1A 00 00 00 20")).value();
    EXPECT_EQ(take_bytes(long_heads).value(), (Bytes{0x05, 0x20}));
    // This decodes to an empty Array rather than a ByteArray, so take_bytes has to accept the
    // general form as well.
    Value empty = decode(hex("80")).value();
    EXPECT_EQ(take_bytes(empty).value(), Bytes{});

    // 256 makes the decoder fall back to an Array, so the range check happens in take_bytes, which
    // names the offending element.
    Value too_big = decode(hex("82 01 19 01 00")).value();
    EXPECT_EQ(take_bytes(too_big).error().to_string(), "invalid value: integer `256`, expected u8");
    Value negative = decode(hex("82 01 20")).value();
    EXPECT_FALSE(take_bytes(negative));
    // Major type 2 is refused even though its content is bytes; the expected form is the array
    // that byte_array writes.
    Value byte_string = decode(hex("42 01 02")).value();
    EXPECT_FALSE(take_bytes(byte_string));
}

// The decoder stores this input as a ByteArray, and take_array has to widen each byte to an
// unsigned integer value so callers see a single form.
TEST(CborFields, ArraysReadTheSameWhicheverFormTheDecoderChose) {
    Value fast = decode(hex("82 05 18 20")).value();
    auto items = take_array(fast);
    ASSERT_TRUE(items);
    EXPECT_EQ(*items, (Array{std::uint64_t{5}, std::uint64_t{0x20}}));
    Value text = decode(hex("61 61")).value();
    EXPECT_EQ(take_array(text).error().to_string(), "invalid type: string \"a\", expected a sequence");
}

TEST(CborFields, EnumStringsMatchExactly) {
    // The position in this list is the enum value, so "up" gives 1, and the error text lists the
    // names in the same order.
    constexpr std::array<std::string_view, 2> names{"down", "up"};
    EXPECT_EQ((to_enum<int>(decoded("up"), names).value()), 1);
    EXPECT_EQ((to_enum<int>(decoded("Up"), names).error().to_string()), "unknown variant `Up`, expected `down` or `up`");
    EXPECT_EQ((to_enum<int>(decoded("up "), names).error().to_string()),
              "unknown variant `up `, expected `down` or `up`");
    // An integer is refused even when it equals a valid position.
    EXPECT_EQ((to_enum<int>(decoded(1), names).error().to_string()), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace tarnwick::cbor
