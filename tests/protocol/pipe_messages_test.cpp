/*
 * Tests the two message types of the pipe, ServiceEvent and CaptureTaskEvent, through encoding,
 * framing and decoding. In contrast to the flat events they carry, these messages put the tag
 * under `type` and the payload under `data`. Encoding produces one exact form, whereas decoding
 * also accepts other key orders, indefinite maps, numeric tags and a plain array of tag and
 * payload. The octet constants below serve several tests: as expected encodings, as bodies to be
 * framed, and as good input that is then damaged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cbor_test_support.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "protocol/pipe_messages.h"

namespace tarnwick {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::Item;
using test::txt;
using ::testing::HasSubstr;

// One entry only, since this variant has no payload and so writes no `data` key. 71 opens a text
// of 17 octets, and the body comes to 1 + 5 + 1 + 17 = 24.
const Bytes request_key_frame_octets = hex("A1 64 74 79 70 65 71 72 65 71 75 65 73 74 5F 6B 65 79 5F 66 72 61 6D 65");
const Bytes close_session_7_octets =
    hex("A2 64 74 79 70 65 6D 63 6C 6F 73 65 5F 73 65 73 73 69 6F 6E 64 64 61 74 61 A1 69 63 6C 69 65 6E 74 5F 69 64 07");
// An empty list still writes `data`, with 80 for an array of no elements; leaving the key out
// would make the decoder reject the message.
const Bytes empty_session_list_octets =
    hex("A2 64 74 79 70 65 6C 73 65 73 73 69 6F 6E 5F 6C 69 73 74 64 64 61 74 61 80");
// Stops right after the `client_id` key. The cases append the id, then event_key, then the event,
// which completes the two entries announced by the inner A2.
const Bytes desktop_event_header = hex("A2 64 74 79 70 65 6D 64 65 73 6B 74 6F 70 5F 65 76 65 6E 74 64 64 61 74 61 A2 69 63 6C 69 65 6E 74 5F 69 64");
const Bytes event_key = hex("65 65 76 65 6E 74");

// The auto parameter makes this a template, so a case can pass any alternative of ServiceEvent
// without spelling out the wrapper.
ServiceEvent service(auto variant) { return ServiceEvent{std::move(variant)}; }
CaptureTaskEvent capture(auto variant) { return CaptureTaskEvent{std::move(variant)}; }

// Must stay above position_octets: globals in one source file are initialised from top to bottom,
// and the octets are made by encoding this object.
const DesktopEvent position{CursorPositionContents{1, 2, true}};
const Bytes position_octets = to_cbor_bytes(position);

// The nested events and settings are encoded by the same code on both sides, so these cases prove
// the envelope around them and not their inner form. The client id runs from F6 for none, through
// 19 01 2C for 300, to the full eight octets of the u64 maximum, so it must not be narrowed.
TEST(PipeMessageEncoding, WritesTheExactOctets) {
    const ClientEvent ctrl_alt_del{ClientEvent::CtrlAltDel{}};
    const struct Case {
        const char* name;
        // Already encoded, which lets one table hold messages of both types.
        Bytes actual;
        Bytes octets;
    } cases[] = {
        {"request_key_frame", to_cbor_bytes(service(ServiceEvent::RequestKeyFrame{})), request_key_frame_octets},
        {"empty session_list", to_cbor_bytes(service(ServiceEvent::SessionList{})), empty_session_list_octets},
        {"session_list keeps connection order",
         to_cbor_bytes(service(ServiceEvent::SessionList{{Session{9, "zoe"}, Session{2, "al"}}})),
         cat({hex("A2"), txt("type"), txt("session_list"), txt("data"), hex("82"), hex("A2"), txt("id"), hex("09"),
              txt("username"), txt("zoe"), hex("A2"), txt("id"), hex("02"), txt("username"), txt("al")})},
        {"client_event", to_cbor_bytes(service(ServiceEvent::RelayedClientEvent{42, ctrl_alt_del})),
         cat({hex("A2"), txt("type"), txt("client_event"), txt("data"), hex("A2"), txt("client_id"), hex("18 2A"),
              txt("event"), to_cbor_bytes(ctrl_alt_del)})},
        {"encoder_settings", to_cbor_bytes(service(ServiceEvent::EncoderSettingsUpdate{EncoderSettings{}})),
         cat({hex("A2"), txt("type"), txt("encoder_settings"), txt("data"), to_cbor_bytes(EncoderSettings{})})},
        {"close_session for client 7", to_cbor_bytes(capture(CaptureTaskEvent::CloseSession{7})), close_session_7_octets},
        {"desktop_event for every client",
         to_cbor_bytes(capture(CaptureTaskEvent::RelayedDesktopEvent{std::nullopt, position})),
         cat({desktop_event_header, hex("F6"), event_key, position_octets})},
        {"desktop_event for client 300", to_cbor_bytes(capture(CaptureTaskEvent::RelayedDesktopEvent{300, position})),
         cat({desktop_event_header, hex("19 01 2C"), event_key, position_octets})},
        {"desktop_event for the largest client id",
         to_cbor_bytes(capture(CaptureTaskEvent::RelayedDesktopEvent{std::numeric_limits<std::uint64_t>::max(), position})),
         cat({desktop_event_header, hex("1B FF FF FF FF FF FF FF FF"), event_key, position_octets})},
    };
    test::expect_octets(cases, &Case::actual);
    // These sizes return as length prefixes in the framing test, where 24 is 0x18 and 37 is 0x25.
    EXPECT_EQ(request_key_frame_octets.size(), 24u);
    EXPECT_EQ(close_session_7_octets.size(), 37u);
    EXPECT_EQ(empty_session_list_octets.size(), 25u);
}

// The prefix is four octets and counts the body without itself. Messages to the capture side are
// little-endian and those to the service big-endian. Swapping the two would be costly: 18 00 00 00
// read as big-endian announces 402653184 octets instead of 24.
TEST(PipeMessageEncoding, FramesUseOppositeByteOrdersPerDirection) {
    const Bytes to_capture = frame_le(to_cbor_bytes(service(ServiceEvent::RequestKeyFrame{})));
    EXPECT_BYTES(to_capture, cat({hex("18 00 00 00"), request_key_frame_octets}));
    const Bytes to_service = frame_be(to_cbor_bytes(capture(CaptureTaskEvent::CloseSession{7})));
    EXPECT_BYTES(to_service, cat({hex("00 00 00 25"), close_session_7_octets}));
}

// Has to agree field by field with settings_value below, because cases decode this map and compare
// the result with that object.
Item settings_map() {
    return test::map({{"codec", "h264"}, {"color_space", "yuv444"}, {"preset", "fast"}, {"max_bitrate", 9000}});
}
// Colour space, preset and bitrate all differ from the defaults, so a decoder that ignored the map
// and returned default settings would be caught.
const EncoderSettings settings_value{Codec::H264, ColorSpace::Yuv444, Preset::Fast, 9000};

// The tag may be a name or an index, where 0 is session_list, 1 request_key_frame and 2
// client_event. Reordering the variants would therefore change the meaning of numeric tags. In the
// array form the tag comes first and the payload second, and a variant without payload is an array
// of one. With `data` ahead of `type`, the payload cannot be interpreted until the tag has been
// seen. The id 1ull << 40 does not fit in 32 bits, and the mouse event has an `event` key of its
// own, which must not be confused with the one around it.
TEST(ServiceEventDecoding, AcceptsEveryTaggingForm) {
    const test::DecodeCase<ServiceEvent> cases[] = {
        {"usual order", test::map({{"type", "request_key_frame"}}), service(ServiceEvent::RequestKeyFrame{})},
        {"data before type",
         test::map({{"data", test::array({test::map({{"id", 1}, {"username", "a"}})})}, {"type", "session_list"}}),
         service(ServiceEvent::SessionList{{Session{1, "a"}}})},
        {"extra key version", test::map({{"version", 2}, {"type", "encoder_settings"}, {"data", settings_map()}}),
         service(ServiceEvent::EncoderSettingsUpdate{settings_value})},
        {"indefinite map", test::indefinite_map({{"type", "session_list"}, {"data", test::array({})}}),
         service(ServiceEvent::SessionList{})},
        {"index as tag", test::map({{"type", 1}}), service(ServiceEvent::RequestKeyFrame{})},
        {"index 0 with data", test::map({{"type", 0}, {"data", test::array({})}}), service(ServiceEvent::SessionList{})},
        {"array with text tag", test::array({"request_key_frame"}), service(ServiceEvent::RequestKeyFrame{})},
        // [1] is also what the byte vector fast path of the decoder produces.
        {"array with index only", test::array({1}), service(ServiceEvent::RequestKeyFrame{})},
        {"array with payload", test::array({"encoder_settings", settings_map()}),
         service(ServiceEvent::EncoderSettingsUpdate{settings_value})},
        {"array with index and payload",
         test::array({2, test::map({{"client_id", 5}, {"event", test::map({{"type", "read_clipboard"}})}})}),
         service(ServiceEvent::RelayedClientEvent{5, ClientEvent{ClientEvent::ReadClipboard{}}})},
        {"session with unknown keys",
         test::map({{"type", "session_list"}, {"data", test::array({test::map({{"username", "b"}, {"seat", 0}, {"id", 3}})})}}),
         service(ServiceEvent::SessionList{{Session{3, "b"}}})},
        {"client event carrying input",
         test::map({{"type", "client_event"},
                    {"data", test::map({{"event", test::indefinite_map({{"type", "mouse"}, {"x", 1}, {"y", 2},
                                                                        {"event", "move"}})},
                                        {"client_id", Item::unsigned_int(1ull << 40)}})}}),
         service(ServiceEvent::RelayedClientEvent{
             1ull << 40, ClientEvent{InputEvent{InputEvent::Mouse{1, 2, MouseEventType{MouseEventType::Move{}}}}}})},
    };
    test::expect_decodes<ServiceEvent>(cases);
}

// A session_list without `data` is an error and not an empty list. With four variants, index 4 is
// the first invalid one, and -1 is not an identifier at all. An array holds a tag and at most one
// payload, so lengths 0 and 3 fail. A second `type` is refused instead of one of the two silently
// winning. Errors from a nested preset come through with their full text, while a bad client event
// gives only the general message that no variant matched.
TEST(ServiceEventDecoding, RejectsWithTheReason) {
    const test::RejectCase<> cases[] = {
        {"no type", test::map({{"data", test::array({})}}), "missing field `type`"},
        {"session_list without data", test::map({{"type", "session_list"}}), "missing field `data`"},
        {"encoder_settings without data", test::map({{"type", "encoder_settings"}}), "missing field `data`"},
        {"client_event without data", test::array({"client_event"}), "missing field `data`"},
        {"unknown tag", test::map({{"type", "Session_list"}}), "unknown variant `Session_list`"},
        {"index out of range", test::map({{"type", 4}}), "variant index 0 <= i < 4"},
        {"index out of range in an array", test::array({7}), "variant index 0 <= i < 4"},
        {"negative index", test::map({{"type", -1}}), "variant identifier"},
        {"empty array", test::array({}), "invalid length 0"},
        {"array of three", test::array({"request_key_frame", nullptr, nullptr}), "invalid length 3"},
        {"neither map nor array", Item(5), "invalid type"},
        {"type given twice", test::map({{"type", "request_key_frame"}, {"type", "session_list"}}), "duplicate field `type`"},
        {"session without username", test::map({{"type", "session_list"}, {"data", test::array({test::map({{"id", 1}})})}}),
         "missing field `username`"},
        {"session list as a map", test::map({{"type", "session_list"}, {"data", test::map({})}}), "expected a sequence"},
        {"client event without client_id",
         test::map({{"type", "client_event"}, {"data", test::map({{"event", test::map({{"type", "ctrl_alt_del"}})}})}}),
         "missing field `client_id`"},
        {"client event that is not one",
         test::map({{"type", "client_event"}, {"data", test::map({{"client_id", 1}, {"event", test::map({{"type", "x"}})}})}}),
         "data did not match any variant of untagged enum ClientEvent"},
        {"preset in capitals",
         test::map({{"type", "encoder_settings"},
                    {"data", test::map({{"codec", "h264"}, {"color_space", "yuv420"}, {"preset", "Normal"},
                                        {"max_bitrate", 1}})}}),
         "unknown variant `Normal`, expected `fast`, `normal` or `high_quality`"},
    };
    test::expect_rejects<ServiceEvent>(cases);
}

// For a desktop event, null and a missing `client_id` both become std::nullopt, which addresses
// every client. Client 0 is an ordinary id and must not be treated as none. Numeric tags work here
// too, with 1 for close_session.
TEST(CaptureTaskEventDecoding, AcceptsEveryTaggingForm) {
    // The wire form of the global position object; changing one means changing the other.
    const Item position_map = test::map({{"type", "cursor_position"}, {"x", 1}, {"y", 2}, {"visible", true}});
    const test::DecodeCase<CaptureTaskEvent> cases[] = {
        {"null client id", test::map({{"type", "desktop_event"}, {"data", test::map({{"client_id", nullptr}, {"event", position_map}})}}),
         capture(CaptureTaskEvent::RelayedDesktopEvent{std::nullopt, position})},
        {"absent client id", test::map({{"type", "desktop_event"}, {"data", test::map({{"event", position_map}})}}),
         capture(CaptureTaskEvent::RelayedDesktopEvent{std::nullopt, position})},
        {"client 300, data first",
         test::map({{"data", test::map({{"event", position_map}, {"client_id", 300}})}, {"type", "desktop_event"}}),
         capture(CaptureTaskEvent::RelayedDesktopEvent{300, position})},
        {"index as tag", test::map({{"type", 1}, {"data", test::map({{"client_id", 7}})}}),
         capture(CaptureTaskEvent::CloseSession{7})},
        {"array form", test::array({"close_session", test::map({{"client_id", 0}, {"reason", "user"}})}),
         capture(CaptureTaskEvent::CloseSession{0})},
        {"extra key version", test::map({{"type", "close_session"}, {"version", "2"}, {"data", test::map({{"client_id", 7}})}}),
         capture(CaptureTaskEvent::CloseSession{7})},
    };
    test::expect_decodes<CaptureTaskEvent>(cases);
}

// Closing a session needs a definite client, so here a null id gives `expected u64`, where a
// desktop event would accept it. For a desktop event the id may be absent but not wrong, and -1 is
// refused. This type has two variants, so index 2 is already out of range.
TEST(CaptureTaskEventDecoding, RejectsWithTheReason) {
    const test::RejectCase<> cases[] = {
        {"index out of range", test::map({{"type", 2}, {"data", test::map({{"client_id", 7}})}}), "variant index 0 <= i < 2"},
        {"close_session without data", test::map({{"type", "close_session"}}), "missing field `data`"},
        {"close_session without client id", test::map({{"type", "close_session"}, {"data", test::map({})}}),
         "missing field `client_id`"},
        {"close_session with null client id", test::map({{"type", "close_session"}, {"data", test::map({{"client_id", nullptr}})}}),
         "expected u64"},
        {"desktop_event without event", test::map({{"type", "desktop_event"}, {"data", test::map({{"client_id", 1}})}}),
         "missing field `event`"},
        {"desktop_event with negative client id",
         test::map({{"type", "desktop_event"}, {"data", test::map({{"client_id", -1}, {"event", test::map({{"type", "clipboard"}, {"text", ""}})}})}}),
         "expected u64"},
        {"unknown tag", test::map({{"type", "DesktopEvent"}}), "unknown variant `DesktopEvent`"},
    };
    test::expect_rejects<CaptureTaskEvent>(cases);
}

// A body must be used up to its last octet. The added 00 and F6 are each complete CBOR items, the
// integer 0 and null, so a decoder that stopped after the first item would accept both bodies and
// hide a framing mistake.
TEST(PipeMessageDecoding, RejectsAWholeBodyWithATrailingOctet) {
    Bytes capture_body = close_session_7_octets;
    // Shows that the untouched body decodes, so the failure below is due to the added octet alone.
    ASSERT_TRUE(CaptureTaskEvent::from_cbor_bytes(capture_body));
    capture_body.push_back(0x00);
    auto capture_event = CaptureTaskEvent::from_cbor_bytes(capture_body);
    ASSERT_FALSE(capture_event);
    EXPECT_THAT(capture_event.error().to_string(), HasSubstr("trailing data"));

    Bytes service_body = request_key_frame_octets;
    service_body.push_back(0xF6);
    EXPECT_FALSE(ServiceEvent::from_cbor_bytes(service_body));

    // A body cut short, as when the pipe breaks mid-read and zeroes fill the rest.
    Bytes zero_filled = close_session_7_octets;
    // The first 20 octets are the map head, the `type` key and `close_session`, so the zeros start
    // exactly where the `data` key stood. The length stays 37, and a length check would notice
    // nothing. Read as CBOR, the second entry becomes key 0 with value 0, which leaves no `data`
    // field and 15 octets over.
    std::fill(zero_filled.begin() + 20, zero_filled.end(), 0x00);
    EXPECT_FALSE(CaptureTaskEvent::from_cbor_bytes(zero_filled));
}

}  // namespace
}  // namespace tarnwick
