/*
 * Checks the JSON side of setting up a connection: decoding a ConnectionRequest, encoding a
 * ConnectionReply, and the way back for both. A failure carries a kind, Syntax for text that isn't
 * one JSON value and Shape for valid JSON that doesn't fit, together with an error whose text
 * gives the path to the failing member. Request tables compare decoded values with ones built by
 * the helpers below, and error tables look for a part of the message. Reply encoding is compared
 * as exact text, so member order counts there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cbor_test_support.h"
#include "protocol/connection_request.h"

namespace tarnwick {
namespace {

using P = ConnectionPermission;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Leaving out the last two arguments gives default encoder settings and an empty permission set.
// Rows that do so state what the decoder must fill in when the JSON has no such members. To give
// permissions alone, pass {} for the settings.
ConnectionRequest request(ConnectionRequestProtocol protocol, std::string address, std::string user,
                          EncoderSettings settings = {}, PermissionSet permissions = {}) {
    return ConnectionRequest{std::move(protocol),
                             ConnectionSettings{std::move(address), std::move(user), settings, permissions}};
}
// Shared by many rows. request() takes its protocol by value and moves from that copy, so this
// constant keeps its value.
const ConnectionRequestProtocol webtransport{ConnectionRequestProtocol::WebTransport{}};
ConnectionRequestProtocol webrtc(std::string sdp) { return {ConnectionRequestProtocol::WebRTC{std::move(sdp)}}; }

// A record may be an object, with members in any order and unknown ones ignored, or an array read
// by position: protocol then settings, and inside settings address, username, encoder settings,
// permissions. The last two may be absent in either form, so `["h","u"]` is complete. The forms
// can be mixed at any level, and a tagged protocol can be an array too, as in
// `["webrtc","offer"]`.
TEST(ConnectionRequestJson, AcceptsObjectsAndArraysWithDefaults) {
    // Expected by three rows that spell it as an object within objects, an array within arrays,
    // and an object within an array. All three must decode to this same value.
    const EncoderSettings custom{Codec::H264, ColorSpace::Yuv444, Preset::HighQuality, 8000};
    // Inputs are JSON bodies.
    const test::DecodeCase<ConnectionRequest, const char*> cases[] = {
        {"full object",
         R"({"protocol":{"type":"webrtc","sdp":"v=0\r\n"},
             "settings":{"overlay_address":"10.1.2.3","username":"alice",
                         "encoder_settings":{"codec":"h264","color_space":"yuv444","preset":"high_quality","max_bitrate":8000},
                         "permissions":["control","clipboard","upload","download"]}})",
         request(webrtc("v=0\r\n"), "10.1.2.3", "alice", custom, {P::Control, P::Clipboard, P::Upload, P::Download})},
        {"absent settings and permissions take defaults",
         R"({"settings":{"username":"bob","overlay_address":"h"},"protocol":{"type":"webtransport"},"extra":1})",
         request(webtransport, "h", "bob")},
        {"unknown permission strings become unknown",
         R"({"protocol":{"type":"webtransport"},"settings":{"overlay_address":"h","username":"u","permissions":["control","bogus","control"]}})",
         request(webtransport, "h", "u", {}, {P::Control, P::Unknown})},
        {"empty permission array", R"({"protocol":{"type":"webtransport"},"settings":{"overlay_address":"h","username":"u","permissions":[]}})",
         request(webtransport, "h", "u")},
        {"records as arrays with trailing members defaulted", R"([{"type":"webtransport"},["h","u"]])",
         request(webtransport, "h", "u")},
        {"records as arrays throughout", R"([["webrtc","offer"],["h","u",["h264","yuv444","high_quality",8000],["download"]]])",
         request(webrtc("offer"), "h", "u", custom, {P::Download})},
        {"array with only encoder settings given", R"([{"type":"webtransport"},["h","u",{"codec":"h264","color_space":"yuv444","preset":"high_quality","max_bitrate":8000}]])",
         request(webtransport, "h", "u", custom)},
    };
    // from_json fails with a kind and an error side by side, while the driver prints error()
    // directly. The adapter passes on the inner error and drops the kind. The return type has to
    // be written out because the two returns have different types.
    test::expect_decodes(cases, [](const char* body) -> Result<ConnectionRequest> {
        auto decoded = ConnectionRequest::from_json(body);
        if (!decoded) return std::unexpected(decoded.error().error);
        return std::move(*decoded);
    });
}

// The path leads to the value that is wrong, with array positions counted from zero: in
// `["control",7]` the bad entry is `permissions[1]`. A missing field is charged to the record that
// lacks it, so a missing username is reported at `settings`, and a member missing from the request
// itself has no path.
TEST(ConnectionRequestJson, ShapeErrorsNameTheFailingMember) {
    // A bare member without outer braces, to be pasted into the bodies below.
    const std::string protocol = R"("protocol":{"type":"webtransport"})";
    // Adds the outer braces and puts the argument in as the raw value of `settings`, so it can be
    // an array or broken on purpose as well as an object.
    const auto with_settings = [&](const std::string& settings) { return "{" + protocol + ",\"settings\":" + settings + "}"; };
    // Wraps twice. `["h264","yuv420"]` becomes the last member of a settings object with address
    // `h` and username `u`, which with_settings then places beside the protocol. Everything around
    // the argument is valid, so an error can only stem from the encoder settings.
    const auto with_encoder = [&](const std::string& encoder) {
        return with_settings(R"({"overlay_address":"h","username":"u","encoder_settings":)" + encoder + "}");
    };
    // Texts are matched as substrings, so a row can stop after the part that matters, as `invalid
    // type` does. A null `settings` is a type error and not an absent member. An array that is too
    // short reports the length it has: `["h"]` gives `invalid length 1`.
    const struct {
        const char* name;
        std::string body;
        const char* error;
    } cases[] = {
        {"settings missing", "{" + protocol + "}", "missing field `settings`"},
        {"protocol missing", R"({"settings":{"overlay_address":"h","username":"u"}})", "missing field `protocol`"},
        {"username missing", with_settings(R"({"overlay_address":"h"})"), "settings: missing field `username`"},
        {"address not text", with_settings(R"({"overlay_address":5,"username":"u"})"),
         "settings.overlay_address: invalid type: integer `5`, expected a string"},
        {"unknown preset",
         with_encoder(R"({"codec":"h264","color_space":"yuv420","preset":"ultra","max_bitrate":1})"),
         "settings.encoder_settings.preset: unknown variant `ultra`, expected `fast`, `normal` or `high_quality`"},
        {"preset in capitals",
         with_encoder(R"({"codec":"h264","color_space":"yuv420","preset":"Normal","max_bitrate":1})"),
         "settings.encoder_settings.preset: unknown variant `Normal`"},
        {"colour space in capitals",
         with_encoder(R"({"codec":"h264","color_space":"YUV444","preset":"fast","max_bitrate":1})"),
         "settings.encoder_settings.color_space: unknown variant `YUV444`"},
        {"unknown codec", with_encoder(R"({"codec":"vp9","color_space":"yuv420","preset":"fast","max_bitrate":1})"),
         "settings.encoder_settings.codec: unknown variant `vp9`, expected `h264`"},
        {"encoder settings incomplete", with_encoder(R"({"codec":"h264","color_space":"yuv420","preset":"fast"})"),
         "settings.encoder_settings: missing field `max_bitrate`"},
        {"negative bitrate", with_encoder(R"({"codec":"h264","color_space":"yuv420","preset":"fast","max_bitrate":-1})"),
         "settings.encoder_settings.max_bitrate: invalid value: integer `-1`, expected u32"},
        {"bitrate beyond u32",
         with_encoder(R"({"codec":"h264","color_space":"yuv420","preset":"fast","max_bitrate":4294967296})"),
         "settings.encoder_settings.max_bitrate: invalid value: integer `4294967296`, expected u32"},
        {"fractional bitrate", with_encoder(R"({"codec":"h264","color_space":"yuv420","preset":"fast","max_bitrate":1.5})"),
         "settings.encoder_settings.max_bitrate: invalid type"},
        {"encoder settings array too short", with_encoder(R"(["h264","yuv420"])"),
         "settings.encoder_settings: invalid length 2"},
        {"permission not text", with_settings(R"({"overlay_address":"h","username":"u","permissions":["control",7]})"),
         "settings.permissions[1]: invalid type: integer `7`, expected a string"},
        {"permissions not an array", with_settings(R"({"overlay_address":"h","username":"u","permissions":"control"})"),
         "settings.permissions: invalid type"},
        {"settings array too short", "{" + protocol + R"(,"settings":["h"]})", "settings: invalid length 1"},
        {"settings null", "{" + protocol + R"(,"settings":null})", "settings: invalid type: null"},
        {"webrtc without sdp", R"({"protocol":{"type":"webrtc"},"settings":{"overlay_address":"h","username":"u"}})",
         "protocol: missing field `sdp`"},
        {"protocol without type", R"({"protocol":{"sdp":"x"},"settings":{"overlay_address":"h","username":"u"}})",
         "protocol: missing field `type`"},
        {"request not a record", "42", "invalid type: integer `42`"},
        {"request array too short", R"([{"type":"webtransport"}])", "invalid length 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = ConnectionRequest::from_json(c.body);
        ASSERT_FALSE(decoded);
        // Even the body `42` is a Shape failure: it is valid JSON, only not a record.
        EXPECT_EQ(decoded.error().kind, JsonFailure::Shape);
        EXPECT_THAT(decoded.error().error.to_string(), HasSubstr(c.error));
    }

    // The unknown tag names itself and belongs to the protocol member.
    auto unknown = ConnectionRequest::from_json(R"({"protocol":{"type":"ftp"},"settings":{"overlay_address":"h","username":"u"}})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, JsonFailure::Shape);
    // Together with the next check this fixes the start of the message and the tag it names, but
    // not what stands between them, so a longer path below `protocol` would pass too.
    EXPECT_THAT(unknown.error().error.to_string(), StartsWith("protocol"));
    EXPECT_THAT(unknown.error().error.to_string(), HasSubstr("unknown variant `ftp`"));
}

// Syntax takes precedence over shape. In `{"a":1} {"b":2}` the first value is complete and also
// lacks both request members, yet the failure must be Syntax, so what follows the first value has
// to be noticed before members are looked at.
TEST(ConnectionRequestJson, MalformedJsonIsASyntaxFailure) {
    for (const char* body : {"", "{", "not json", R"({"protocol":})", R"({"a":1} {"b":2})", R"({"a":1}x)", "[1,]"}) {
        SCOPED_TRACE(body);
        auto decoded = ConnectionRequest::from_json(body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, JsonFailure::Syntax);
        // Only asks that there is a message; its wording isn't fixed here.
        EXPECT_FALSE(decoded.error().error.to_string().empty());
    }
}

// Uses strings that need care on the way out: line breaks, quotes and a two-byte UTF-8 letter. The
// bitrate of 0 must come back as 0.
TEST(ConnectionRequestJson, OwnEncodingDecodesBack) {
    // The escape `\xB8` ends because `r` is not a hex digit. A letter from a to f in that place
    // would be read as part of it.
    const ConnectionRequest original = request(webrtc("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"), "fd00::1", "J\xC3\xB8rn \"quoted\"",
                                               EncoderSettings{Codec::H264, ColorSpace::Yuv422, Preset::Fast, 0},
                                               {P::Control, P::Unknown, P::Download});
    auto decoded = ConnectionRequest::from_json(original.to_json());
    ASSERT_TRUE(decoded) << decoded.error().error;
    // Compares values, not text, so the member order of an encoded request stays open, unlike that
    // of a reply.
    EXPECT_EQ(*decoded, original);
}

// The comparison is of the whole string, which pins the order of members and the absence of
// blanks.
TEST(ConnectionReplyJson, WritesMembersInOrder) {
    // Token, certificate hash and codec are neighbouring strings, so swapping two of them would
    // still compile. The three different values make such a swap show up in the text.
    EXPECT_EQ(ConnectionReply::web_transport("10.0.0.1", 30000, "tok", "ab12", "avc1.4d0028", {P::Clipboard}).to_json(),
              R"({"data":{"type":"webtransport","address":"10.0.0.1","port":30000,"token":"tok",)"
              R"("certificate_hash":"ab12","codec":"avc1.4d0028"},"permissions":["clipboard"]})");
    // An empty set is written as `[]` and not left out, which matters because decoding a reply
    // requires `permissions`.
    EXPECT_EQ(ConnectionReply::web_rtc("v=0\r\n", {}).to_json(),
              R"({"data":{"type":"webrtc","sdp":"v=0\r\n"},"permissions":[]})");
}

// Follows an unrecognised permission from request to reply. `bogus` decodes to Unknown and is
// written as `unknown`, so the sender's spelling is lost but the entry is not dropped.
TEST(ConnectionReplyJson, EchoesUnknownPermissions) {
    auto request_decoded = ConnectionRequest::from_json(
        R"({"protocol":{"type":"webtransport"},"settings":{"overlay_address":"h","username":"u","permissions":["control","bogus"]}})");
    ASSERT_TRUE(request_decoded);
    // Refers into request_decoded, which must stay alive and unmoved until the reply has been
    // built.
    const auto& settings = request_decoded->settings;
    // The request gives no encoder settings, so the codec string comes from the defaults, for
    // which `avc1.4d0028` is expected below.
    const ConnectionReply reply = ConnectionReply::web_transport(settings.overlay_address, 30000, "t", "h",
                                                                 settings.encoder_settings.to_codec_string(),
                                                                 settings.permissions);
    const std::string json = reply.to_json();
    EXPECT_THAT(json, HasSubstr(R"("unknown")"));
    EXPECT_THAT(json, HasSubstr(R"("control")"));
    EXPECT_THAT(json, HasSubstr(R"("codec":"avc1.4d0028")"));

    // The name `unknown` parses back to Unknown, which is why the decoded reply can equal the one
    // that was encoded.
    auto back = ConnectionReply::from_json(json);
    ASSERT_TRUE(back) << back.error().error;
    EXPECT_EQ(*back, reply);
    EXPECT_EQ(back->permissions, (PermissionSet{P::Control, P::Unknown}));
}

// A reply is stricter than a request: absent permissions are an error here, where a request falls
// back to an empty set. Port 65536 is one more than a u16 can hold.
TEST(ConnectionReplyJson, DecodingChecksTheShape) {
    const struct {
        const char* name;
        const char* body;
        // Stored in the row because this table mixes both kinds: the truncated body is a Syntax
        // failure and the others are Shape.
        JsonFailure kind;
        const char* error;
    } cases[] = {
        {"port beyond u16", R"({"data":{"type":"webtransport","address":"a","port":65536,"token":"t","certificate_hash":"h","codec":"c"},"permissions":[]})",
         JsonFailure::Shape, "data.port"},
        {"missing token", R"({"data":{"type":"webtransport","address":"a","port":1,"certificate_hash":"h","codec":"c"},"permissions":[]})",
         JsonFailure::Shape, "data: missing field `token`"},
        {"unknown type", R"({"data":{"type":"quic"},"permissions":[]})", JsonFailure::Shape, "unknown variant `quic`"},
        {"missing permissions", R"({"data":{"type":"webrtc","sdp":"s"}})", JsonFailure::Shape, "missing field `permissions`"},
        {"truncated", R"({"data":{"type":"webrtc")", JsonFailure::Syntax, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = ConnectionReply::from_json(c.body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, c.kind);
        EXPECT_THAT(decoded.error().error.to_string(), HasSubstr(c.error));
    }
    // Members arrive in the reverse of the order to_json writes, with `sdp` ahead of the `type`
    // that says which reply it is. The result must be the same.
    auto webrtc_reply = ConnectionReply::from_json(R"({"permissions":["upload"],"data":{"sdp":"answer","type":"webrtc"}})");
    ASSERT_TRUE(webrtc_reply) << webrtc_reply.error().error;
    EXPECT_EQ(*webrtc_reply, ConnectionReply::web_rtc("answer", {P::Upload}));
}

}  // namespace
}  // namespace tarnwick
