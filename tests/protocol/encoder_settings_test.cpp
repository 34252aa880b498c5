/*
 * Fixes the observable forms of EncoderSettings: its defaults, codec string, log text, wire names
 * and CBOR map. The enums have two spellings, the enumerator name for logs and a lower-case name
 * for the wire, and the tests keep them apart. Decoding runs in two steps, first octets to a
 * generic CBOR value and then from_cbor from that value to settings, so a malformed body and a
 * wrong field fail at different points.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cbor_test_support.h"
#include "protocol/cbor_value.h"
#include "protocol/encoder_settings.h"
#include "protocol/infallible_serializable.h"

namespace tarnwick {
namespace {

using test::cat;
using test::hex;
using test::Item;
using test::txt;
using ::testing::HasSubstr;

// Changing a default changes what an untouched settings object sends, hence the check on the
// octets too. They also fix the field order, and 19 09 C4 is 0x09C4, or 2500.
TEST(EncoderSettings, DefaultsAreH264Yuv420NormalAt2500) {
    // A const object without an initialiser compiles only if the type itself initialises its
    // members, so this line already relies on the defaults living in the type.
    const EncoderSettings defaults;
    EXPECT_EQ(defaults.codec, Codec::H264);
    EXPECT_EQ(defaults.color_space, ColorSpace::Yuv420);
    EXPECT_EQ(defaults.preset, Preset::Normal);
    EXPECT_EQ(defaults.max_bitrate, 2500u);
    EXPECT_BYTES(to_cbor_bytes(defaults),
                 cat({hex("A4"), txt("codec"), txt("h264"), txt("color_space"), txt("yuv420"), txt("preset"),
                      txt("normal"), txt("max_bitrate"), hex("19 09 C4")}));
}

// Runs 3 colour spaces by 3 presets by 3 bitrates, 27 combinations, with the bitrates at zero, the
// default and the u32 maximum. Only the colour space may change the string.
TEST(EncoderSettings, CodecStringDependsOnlyOnTheColourSpace) {
    const struct {
        ColorSpace color_space;
        const char* codec;
    } cases[] = {
        {ColorSpace::Yuv420, "avc1.4d0028"},
        {ColorSpace::Yuv422, "avc1.7a0028"},
        {ColorSpace::Yuv444, "avc1.f40028"},
    };
    for (const auto& c : cases) {
        for (Preset preset : {Preset::Fast, Preset::Normal, Preset::HighQuality}) {
            for (std::uint32_t bitrate : {0u, 2500u, 4294967295u}) {
                SCOPED_TRACE(testing::Message() << c.codec << " " << static_cast<int>(preset) << " " << bitrate);
                // The extra parentheses are needed because the preprocessor would otherwise split
                // the macro argument at the commas inside the braces.
                EXPECT_EQ((EncoderSettings{Codec::H264, c.color_space, preset, bitrate}.to_codec_string()), c.codec);
            }
        }
    }
}

// The log shows `HighQuality` where the wire has `high_quality`, so wire_name cannot be reused for
// this text.
TEST(EncoderSettings, LogStringUsesEnumeratorNames) {
    EXPECT_EQ(EncoderSettings{}.to_log_string(),
              "EncoderSettings { codec: H264, color_space: Yuv420, preset: Normal, max_bitrate: 2500 }");
    EXPECT_EQ((EncoderSettings{Codec::H264, ColorSpace::Yuv444, Preset::HighQuality, 12}.to_log_string()),
              "EncoderSettings { codec: H264, color_space: Yuv444, preset: HighQuality, max_bitrate: 12 }");
    EXPECT_EQ((EncoderSettings{Codec::H264, ColorSpace::Yuv422, Preset::Fast, 0}.to_log_string()),
              "EncoderSettings { codec: H264, color_space: Yuv422, preset: Fast, max_bitrate: 0 }");
}

// The round trip alone would also pass if wire_name and parse_preset shared the same wrong
// spelling. The literals and the error texts, which list the accepted names, are what tie the
// spelling down.
TEST(EncoderSettings, WireNamesMatchExactly) {
    for (ColorSpace c : {ColorSpace::Yuv420, ColorSpace::Yuv422, ColorSpace::Yuv444}) {
        EXPECT_EQ(parse_color_space(wire_name(c)).value(), c);
    }
    for (Preset p : {Preset::Fast, Preset::Normal, Preset::HighQuality}) EXPECT_EQ(parse_preset(wire_name(p)).value(), p);
    EXPECT_EQ(parse_codec("h264").value(), Codec::H264);
    EXPECT_EQ(wire_name(Preset::HighQuality), "high_quality");

    // Matching is exact: case counts, the underscore in `high_quality` is required, and neither
    // empty text nor a trailing blank is forgiven.
    EXPECT_EQ(parse_codec("H264").error().to_string(), "unknown variant `H264`, expected `h264`");
    EXPECT_EQ(parse_color_space("Yuv420").error().to_string(),
              "unknown variant `Yuv420`, expected `yuv420`, `yuv422` or `yuv444`");
    EXPECT_EQ(parse_preset("highquality").error().to_string(),
              "unknown variant `highquality`, expected `fast`, `normal` or `high_quality`");
    EXPECT_FALSE(parse_preset(""));
    EXPECT_FALSE(parse_color_space("yuv420 "));
}

// The defaults play no part in decoding, so a map lacking a field is an error instead of being
// filled up with H264 or 2500. Key order and the unknown key `extra` do not matter.
TEST(EncoderSettings, CborDecodingNeedsAllFourFields) {
    const Item full = test::map({{"max_bitrate", 1}, {"preset", "high_quality"}, {"extra", 0}, {"color_space", "yuv422"},
                                 {"codec", "h264"}});
    auto value = cbor::decode(test::encode(full));
    // This has to be an ASSERT, since the next statement dereferences the value.
    ASSERT_TRUE(value);
    auto settings = EncoderSettings::from_cbor(*value);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(*settings, (EncoderSettings{Codec::H264, ColorSpace::Yuv422, Preset::HighQuality, 1}));

    // 4294967296 is one past the u32 maximum. The enum fields take names only, so index 0 is
    // refused for the codec, unlike the message tags on the pipe, which also accept an index.
    const test::RejectCase<> rejected[] = {
        {"no codec", test::map({{"color_space", "yuv420"}, {"preset", "fast"}, {"max_bitrate", 1}}), "missing field `codec`"},
        {"no max_bitrate", test::map({{"codec", "h264"}, {"color_space", "yuv420"}, {"preset", "fast"}}),
         "missing field `max_bitrate`"},
        {"bitrate beyond u32",
         test::map({{"codec", "h264"}, {"color_space", "yuv420"}, {"preset", "fast"},
                    {"max_bitrate", Item::unsigned_int(4294967296u)}}),
         "expected u32"},
        {"colour space in capitals",
         test::map({{"codec", "h264"}, {"color_space", "YUV420"}, {"preset", "fast"}, {"max_bitrate", 1}}),
         "unknown variant `YUV420`"},
        {"codec as index", test::map({{"codec", 0}, {"color_space", "yuv420"}, {"preset", "fast"}, {"max_bitrate", 1}}),
         "expected a string"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        auto v = cbor::decode(test::encode(c.input));
        // Each input must be well-formed CBOR, so that the failure expected below can only come
        // from from_cbor.
        ASSERT_TRUE(v);
        auto decoded = EncoderSettings::from_cbor(*v);
        ASSERT_FALSE(decoded);
        EXPECT_THAT(decoded.error().to_string(), HasSubstr(c.error));
    }
}

}  // namespace
}  // namespace tarnwick
