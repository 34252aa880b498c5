/*
 * Pins down the CBOR form of DesktopEvent in both directions. Small builders make the events, and
 * tables of named cases go to the shared helpers, which encode an event and compare octets, or
 * decode a map and check the resulting event or error. On the wire an event is one flat map, with
 * the tag under `type` and the variant's own fields beside it. Encoding has a single exact result,
 * while decoding takes several shapes of the same event.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cbor_test_support.h"
#include "protocol/desktop_event.h"
#include "protocol/infallible_serializable.h"

namespace tarnwick {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::Item;
using test::txt;

DesktopEvent frame(Bytes data, bool keyframe) { return DesktopEvent{FrameContents{std::move(data), keyframe}}; }
// The mask keeps two states apart: std::nullopt is written as null, while a present mask is
// written as an array. x and y are the hotspot and may be negative.
DesktopEvent cursor_shape(Bytes shape, std::optional<Bytes> xor_shape, std::int32_t x, std::int32_t y) {
    return DesktopEvent{CursorShapeContents{std::move(shape), std::move(xor_shape), x, y}};
}
DesktopEvent cursor_position(std::int32_t x, std::int32_t y, bool visible) {
    return DesktopEvent{CursorPositionContents{x, y, visible}};
}

// Image bytes travel as an array of integers, not as a CBOR byte string. So {0x05, 0x20} becomes
// 82 05 18 20: an array of two, 5 in a single octet, and 32 behind an 18 prefix because only
// values up to 23 fit in the head. Negative n is stored as -1 - n, which turns -32 into 38 1F. A
// missing mask still writes its key with F6, so a cursor shape has five entries either way.
TEST(DesktopEventEncoding, WritesTheExactOctets) {
    const struct Case {
        const char* name;
        DesktopEvent event;
        Bytes octets;
    } cases[] = {
        {"clipboard", DesktopEvent{ClipboardContents{"hi"}}, cat({hex("A2"), txt("type"), txt("clipboard"), txt("text"), txt("hi")})},
        {"key frame with bytes 0x05 0x20", frame({0x05, 0x20}, true),
         cat({hex("A3"), txt("type"), hex("6B"), Bytes{'v', 'i', 'd', 'e', 'o', '_', 'f', 'r', 'a', 'm', 'e'}, txt("data"),
              hex("82 05 18 20"), txt("keyframe"), hex("F5")})},
        {"empty delta frame", frame({}, false),
         cat({hex("A3"), txt("type"), txt("video_frame"), txt("data"), hex("80"), txt("keyframe"), hex("F4")})},
        {"cursor shape without mask, negative hotspots", cursor_shape({1, 2}, std::nullopt, -1, -32),
         cat({hex("A5"), txt("type"), txt("cursor_shape"), txt("shape"), hex("82 01 02"), txt("xor_shape"), hex("F6"),
              txt("hotspot_x"), hex("20"), txt("hotspot_y"), hex("38 1F")})},
        {"cursor shape with mask", cursor_shape({}, Bytes{0xFF}, 3, 300),
         cat({hex("A5"), txt("type"), txt("cursor_shape"), txt("shape"), hex("80"), txt("xor_shape"), hex("81 18 FF"),
              txt("hotspot_x"), hex("03"), txt("hotspot_y"), hex("19 01 2C")})},
        {"cursor position", cursor_position(-5, 1080, false),
         cat({hex("A4"), txt("type"), txt("cursor_position"), txt("x"), hex("24"), txt("y"), hex("19 04 38"),
              txt("visible"), hex("F4")})},
        {"codec change", DesktopEvent{CodecChangeContents{"avc1.4d0028"}},
         cat({hex("A2"), txt("type"), txt("codec_change"), txt("codec"), txt("avc1.4d0028")})},
    };
    // The member pointer tells the helper which field to encode, so tables may name that field as
    // they like.
    test::expect_encodes(cases, &Case::event);
}

// Key order is free, unknown keys such as `width` are skipped, and a missing `xor_shape` means the
// same as null. The i32 case uses both ends of the range, so a narrower or unsigned coordinate
// would fail here.
TEST(DesktopEventDecoding, AcceptsPeerShapes) {
    const test::DecodeCase<DesktopEvent> cases[] = {
        {"absent mask is none",
         test::map({{"type", "cursor_shape"}, {"shape", test::array({1})}, {"hotspot_x", 0}, {"hotspot_y", 0}}),
         cursor_shape({1}, std::nullopt, 0, 0)},
        {"unknown keys in a cursor shape",
         test::map({{"hotspot_y", -7}, {"width", 32}, {"type", "cursor_shape"}, {"shape", test::array({})},
                    {"xor_shape", test::array({0, 255})}, {"hotspot_x", 2}}),
         cursor_shape({}, Bytes{0, 255}, 2, -7)},
        {"indefinite frame map", test::indefinite_map({{"keyframe", true}, {"data", test::array({24})}, {"type", "video_frame"}}),
         frame({24}, true)},
        {"bytes in long heads", test::map({{"type", "video_frame"}, {"data", test::array({Item::unsigned_int(255), 0})},
                                            {"keyframe", false}}),
         frame({255, 0}, false)},
        {"cursor position at the i32 limits",
         test::map({{"type", "cursor_position"}, {"x", std::numeric_limits<std::int32_t>::min()},
                    {"y", std::numeric_limits<std::int32_t>::max()}, {"visible", true}}),
         cursor_position(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), true)},
    };
    test::expect_decodes<DesktopEvent>(cases);
}

// Nothing is defaulted or converted: a missing `keyframe` is an error and the integer 1 is not a
// boolean. The numeric cases sit one past the limit, 256 for u8 and 2147483648 for i32. The
// `Video_frame` map also lacks its fields, yet the expected error names the tag, so the tag has to
// be judged before the fields.
TEST(DesktopEventDecoding, RejectsMissingOrMistypedFields) {
    const test::RejectCase<> cases[] = {
        {"keyframe missing", test::map({{"type", "video_frame"}, {"data", test::array({})}}), "missing field `keyframe`"},
        {"keyframe as integer", test::map({{"type", "video_frame"}, {"data", test::array({})}, {"keyframe", 1}}),
         "expected a boolean"},
        {"byte above 255", test::map({{"type", "video_frame"}, {"data", test::array({256})}, {"keyframe", true}}),
         "expected u8"},
        {"data as text", test::map({{"type", "video_frame"}, {"data", "abc"}, {"keyframe", true}}), "expected a sequence"},
        {"tag in capitals", test::map({{"type", "Video_frame"}}), "unknown variant `Video_frame`"},
        {"hotspot beyond i32",
         test::map({{"type", "cursor_shape"}, {"shape", test::array({})}, {"hotspot_x", std::int64_t{2147483648}},
                    {"hotspot_y", 0}}),
         "expected i32"},
        {"visible missing", test::map({{"type", "cursor_position"}, {"x", 0}, {"y", 0}}), "missing field `visible`"},
        {"codec missing", test::map({{"type", "codec_change"}}), "missing field `codec`"},
        {"clipboard text missing", test::map({{"type", "clipboard"}}), "missing field `text`"},
        {"no type", test::map({{"text", "x"}}), "missing field `type`"},
    };
    test::expect_rejects<DesktopEvent>(cases);
}

}  // namespace
}  // namespace tarnwick
