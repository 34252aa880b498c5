/*
 * Converts connection requests and replies to and from JSON. Decoding goes from from_json_body
 * through parse_json to decode_request or decode_reply, which walk the parsed tree with two
 * helpers: Record finds members in object or array form, and Reader checks types and carries the
 * path that prefixes error messages. The first failure ends the decoding. Encoding builds the
 * objects directly and takes its "type" strings from the same tag tables that decoding searches,
 * so both directions agree on them.
 */
#include "protocol/connection_request.h"

#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/try.h"
#include "protocol/cbor_fields.h"
#include "protocol/variant_tags.h"

namespace tarnwick {
namespace json = boost::json;
namespace {

// Scalars are quoted with their value, while arrays and objects are named by kind only, which
// keeps messages short for large input. The default case is the object, the one kind not listed
// above it.
std::string describe(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
        case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
        case json::kind::string: return fmt::format("string \"{}\"", std::string_view(v.get_string()));
        case json::kind::array: return "sequence";
        default: return "map";
    }
}

// Every failure names the path of the member it concerns, e.g. "settings.permissions[1]".
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    std::unexpected<Error> error(std::string_view message) const {
        // At the root the path is empty, and the message goes out without a "path: " prefix.
        return fail(path_.empty() ? std::string(message) : fmt::format("{}: {}", path_, message));
    }
    std::unexpected<Error> invalid_type(const json::value& v, std::string_view expected) const {
        return error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
    }
    // Returns a new Reader and leaves this one unchanged, so one parent can be used for all of its
    // members in turn.
    Reader member(std::string_view name) const {
        return Reader(path_.empty() ? std::string(name) : fmt::format("{}.{}", path_, name));
    }
    Reader element(std::size_t index) const { return Reader(fmt::format("{}[{}]", path_, index)); }

    Result<std::string> text(const json::value& v) const {
        if (!v.is_string()) return invalid_type(v, "a string");
        return std::string(v.get_string());
    }

    Result<std::uint32_t> u32(const json::value& v) const {
        // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range,
        // so parsed values normally take the second test. Both kinds are accepted because a
        // value's kind says nothing about whether it fits in 32 bits.
        if (v.is_uint64() && v.get_uint64() <= UINT32_MAX) return static_cast<std::uint32_t>(v.get_uint64());
        if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= UINT32_MAX) {
            return static_cast<std::uint32_t>(v.get_int64());
        }
        // An integer out of range is an "invalid value", anything else an "invalid type".
        // 4294967295 passes, 4294967296 and -1 fail here, and 1.0 fails below because it is stored
        // as a double.
        if (v.is_int64() || v.is_uint64()) return error(fmt::format("invalid value: {}, expected u32", describe(v)));
        return invalid_type(v, "u32");
    }

    template <typename Enum, std::size_t N>
    Result<Enum> enumeration(const json::value& v, Result<Enum> (*parse)(std::string_view)) const {
        if (!v.is_string()) return invalid_type(v, "a string");
        auto parsed = parse(std::string_view(v.get_string()));
        // The parser knows only the name it was given, so its message is wrapped again to add the
        // path of the member.
        if (!parsed) return error(parsed.error().message());
        return parsed;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A record given as an object (members by name, unknown ones ignored) or as an array
// (members by position; members missing at the end take their defaults if they have one).
class Record {
public:
    static Result<Record> of(const json::value& v, const Reader& at, std::string_view type_name,
                             std::size_t member_count) {
        // Only the outer form is checked here. Missing members show up later, when the decoder
        // asks for them.
        if (!v.is_object() && !v.is_array()) return at.invalid_type(v, fmt::format("struct {}", type_name));
        return Record(v, type_name, member_count);
    }

    // Looks up by name in an object and by position in an array; the other argument is then
    // ignored. Null means the member is absent. A member that is present with the JSON value null
    // gives a real pointer, and its decoder has to accept or refuse it.
    const json::value* optional(std::string_view name, std::size_t position) const {
        if (value_->is_object()) return value_->get_object().if_contains(name);
        const auto& array = value_->get_array();
        return position < array.size() ? &array[position] : nullptr;
    }

    // The error names the record, not the missing member. Settings given as ["a"] fail at position
    // 1 with "settings: invalid length 1, expected struct ConnectionSettings with 4 elements".
    Result<const json::value*> required(std::string_view name, std::size_t position, const Reader& at) const {
        if (const auto* v = optional(name, position)) return v;
        if (value_->is_object()) return at.error(fmt::format("missing field `{}`", name));
        return at.error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                    value_->get_array().size(), type_name_, member_count_));
    }

private:
    Record(const json::value& v, std::string_view type_name, std::size_t member_count)
        : value_(&v), type_name_(type_name), member_count_(member_count) {}
    // Borrowed: the JSON value must outlive the record and the member pointers taken from it. The
    // type name is a view as well, and callers pass string literals.
    const json::value* value_;
    std::string_view type_name_;
    std::size_t member_count_;
};

// All four members are required once the record is given. A partial one is an error and isn't
// filled up from the defaults that apply when the whole record is left out.
Result<EncoderSettings> decode_encoder_settings(const json::value& v, const Reader& at) {
    TARNWICK_TRY(record, Record::of(v, at, "EncoderSettings", 4));
    TARNWICK_TRY(codec_value, record.required("codec", 0, at));
    TARNWICK_TRY(codec, (at.member("codec").enumeration<Codec, 1>(*codec_value, parse_codec)));
    TARNWICK_TRY(color_value, record.required("color_space", 1, at));
    TARNWICK_TRY(color_space, (at.member("color_space").enumeration<ColorSpace, 3>(*color_value, parse_color_space)));
    TARNWICK_TRY(preset_value, record.required("preset", 2, at));
    TARNWICK_TRY(preset, (at.member("preset").enumeration<Preset, 3>(*preset_value, parse_preset)));
    TARNWICK_TRY(bitrate_value, record.required("max_bitrate", 3, at));
    TARNWICK_TRY(max_bitrate, at.member("max_bitrate").u32(*bitrate_value));
    return EncoderSettings{codec, color_space, preset, max_bitrate};
}

Result<PermissionSet> decode_permissions(const json::value& v, const Reader& at) {
    if (!v.is_array()) return at.invalid_type(v, "a sequence");
    PermissionSet permissions;
    const auto& array = v.get_array();
    for (std::size_t i = 0; i < array.size(); ++i) {
        TARNWICK_TRY(name, at.element(i).text(array[i]));
        // An unrecognized name is stored as Unknown, and repeats collapse in the set: ["control",
        // "control", "foo"] gives Control and Unknown. Only an element that isn't a string fails.
        permissions.insert(parse_permission(name));
    }
    return permissions;
}

Result<ConnectionSettings> decode_settings(const json::value& v, const Reader& at) {
    TARNWICK_TRY(record, Record::of(v, at, "ConnectionSettings", 4));
    ConnectionSettings settings;
    TARNWICK_TRY(address_value, record.required("overlay_address", 0, at));
    TARNWICK_TRY(address, at.member("overlay_address").text(*address_value));
    settings.overlay_address = std::move(address);
    TARNWICK_TRY(username_value, record.required("username", 1, at));
    TARNWICK_TRY(username, at.member("username").text(*username_value));
    settings.username = std::move(username);
    // When this member or "permissions" is absent, `settings` keeps the value it was constructed
    // with. An explicit null counts as present and fails, since the decoders called here want an
    // object or array, and an array.
    if (const auto* encoder = record.optional("encoder_settings", 2)) {
        TARNWICK_TRY(decoded, decode_encoder_settings(*encoder, at.member("encoder_settings")));
        settings.encoder_settings = decoded;
    }
    if (const auto* permissions = record.optional("permissions", 3)) {
        TARNWICK_TRY(decoded, decode_permissions(*permissions, at.member("permissions")));
        settings.permissions = decoded;
    }
    return settings;
}

using cbor::Tag;
constexpr auto protocol_tags = cbor::variant_tags<decltype(ConnectionRequestProtocol::value)>(
    Tag<ConnectionRequestProtocol::WebTransport>{"webtransport"}, Tag<ConnectionRequestProtocol::WebRTC>{"webrtc"});
constexpr auto reply_tags = cbor::variant_tags<decltype(ConnectionReply::data)>(
    Tag<ConnectionReply::WebTransport>{"webtransport"}, Tag<ConnectionReply::WebRTC>{"webrtc"});

// The index of the alternative named `name`, or the "unknown variant" error at `at`.
template <typename Variant>
Result<std::size_t> tag_index(const cbor::VariantTags<Variant>& tags, std::string_view name, const Reader& at) {
    if (const auto index = tags.index_of(name)) return *index;
    // Only the text of the unknown_variant error is used, so that the path of the tag can be put
    // in front of it.
    return at.error(cbor::unknown_variant(name, tags.names).error().message());
}

// This variant has no data, so an "sdp" given with it is ignored whatever its type.
Result<void> read_protocol(ConnectionRequestProtocol::WebTransport&, const json::value*, const Reader&) { return {}; }

Result<void> read_protocol(ConnectionRequestProtocol::WebRTC& p, const json::value* sdp, const Reader& at) {
    // A null pointer means the member was absent, which reads differently from a wrong type:
    // {"type": "webrtc"} gives "protocol: missing field `sdp`", while an "sdp" of 5 gives
    // "protocol.sdp: invalid type: integer `5`, expected a string".
    if (!sdp) return at.error("missing field `sdp`");
    TARNWICK_TRY(offer, at.member("sdp").text(*sdp));
    p.sdp = std::move(offer);
    return {};
}

// Internally tagged: {"type": "webrtc", "sdp": …}, or the array ["webrtc", …].
Result<ConnectionRequestProtocol> decode_protocol(const json::value& v, const Reader& at) {
    // Both forms are reduced to these two pointers, and the code after the branches no longer
    // cares which one came in. There `tag` is never null, but `sdp` may be, because only
    // read_protocol knows whether the variant needs it.
    const json::value* tag = nullptr;
    const json::value* sdp = nullptr;
    if (v.is_object()) {
        tag = v.get_object().if_contains("type");
        sdp = v.get_object().if_contains("sdp");
        if (!tag) return at.error("missing field `type`");
    } else if (v.is_array()) {
        const auto& array = v.get_array();
        if (array.empty()) return at.error("invalid length 0, expected internally tagged enum ConnectionRequestProtocol");
        tag = &array[0];
        if (array.size() > 1) sdp = &array[1];
    } else {
        return at.invalid_type(v, "internally tagged enum ConnectionRequestProtocol");
    }
    const Reader tag_at = at.member("type");
    TARNWICK_TRY(name, tag_at.text(*tag));
    TARNWICK_TRY(index, tag_index(protocol_tags, name, tag_at));
    // The tag's index makes an empty alternative, and the visit then picks the read_protocol
    // overload for its type and fills it in place.
    ConnectionRequestProtocol protocol{cbor::make_alternative<decltype(ConnectionRequestProtocol::value)>(index)};
    TARNWICK_CHECK(std::visit([&](auto& p) { return read_protocol(p, sdp, at); }, protocol.value));
    return protocol;
}

Result<ConnectionRequest> decode_request(const json::value& v) {
    // The empty path is the root: errors about the request itself have no prefix, and those below
    // start with "protocol" or "settings".
    const Reader at("");
    TARNWICK_TRY(record, Record::of(v, at, "ConnectionRequest", 2));
    TARNWICK_TRY(protocol_value, record.required("protocol", 0, at));
    TARNWICK_TRY(protocol, decode_protocol(*protocol_value, at.member("protocol")));
    TARNWICK_TRY(settings_value, record.required("settings", 1, at));
    TARNWICK_TRY(settings, decode_settings(*settings_value, at.member("settings")));
    return ConnectionRequest{std::move(protocol), std::move(settings)};
}

json::array permissions_json(const PermissionSet& permissions) {
    json::array out;
    // members() lists in enumeration order, so equal sets give the same JSON however they were
    // filled.
    for (auto p : permissions.members()) out.emplace_back(to_string(p));
    return out;
}

std::optional<json::value> parse_json(std::string_view body, JsonError& failure) {
    boost::system::error_code ec;
    // The error_code overload reports bad syntax through `ec` instead of throwing. `failure` is
    // written only in that case.
    json::value v = json::parse(body, ec);
    if (ec) {
        failure = JsonError{JsonFailure::Syntax, Error(fmt::format("Failed to parse the request body as JSON: {}", ec.message()))};
        return std::nullopt;
    }
    return v;
}

Result<ConnectionReply> decode_reply(const json::value& v) {
    const Reader at("");
    TARNWICK_TRY(record, Record::of(v, at, "ConnectionReply", 2));
    TARNWICK_TRY(data_value, record.required("data", 0, at));
    const Reader data_at = at.member("data");
    // The reply itself may be an object or an array, but its data must be an object, unlike the
    // protocol of a request, which also has an array form.
    if (!data_value->is_object()) return data_at.invalid_type(*data_value, "internally tagged enum ConnectionReplyData");
    const auto& data = data_value->get_object();
    const auto* tag = data.if_contains("type");
    if (!tag) return data_at.error("missing field `type`");
    TARNWICK_TRY(name, data_at.member("type").text(*tag));
    // Reads a required string from the data object. An absent member is reported at "data", a
    // wrong type at the member's own path, such as "data.token".
    const auto text_member = [&](std::string_view key) -> Result<std::string> {
        const auto* member = data.if_contains(key);
        if (!member) return data_at.error(fmt::format("missing field `{}`", key));
        return data_at.member(key).text(*member);
    };
    const auto read = cbor::overloaded{
        [&](ConnectionReply::WebTransport& wt) -> Result<void> {
            TARNWICK_TRY(address, text_member("address"));
            const auto* port = data.if_contains("port");
            if (!port) return data_at.error("missing field `port`");
            TARNWICK_TRY(port_number, data_at.member("port").u32(*port));
            // u32 has already refused negative and larger numbers, and this narrows the range to
            // 16 bits: 65535 passes, 65536 fails. The cast below therefore loses nothing.
            if (port_number > UINT16_MAX) return data_at.member("port").error("invalid value, expected u16");
            TARNWICK_TRY(token, text_member("token"));
            TARNWICK_TRY(hash, text_member("certificate_hash"));
            TARNWICK_TRY(codec, text_member("codec"));
            wt = ConnectionReply::WebTransport{std::move(address), static_cast<std::uint16_t>(port_number),
                                               std::move(token), std::move(hash), std::move(codec)};
            return {};
        },
        [&](ConnectionReply::WebRTC& rtc) -> Result<void> {
            TARNWICK_TRY(sdp, text_member("sdp"));
            rtc.sdp = std::move(sdp);
            return {};
        },
    };
    TARNWICK_TRY(index, tag_index(reply_tags, name, data_at.member("type")));
    // Permissions start empty and are set after the data has been read, so an error in the data is
    // reported before one in the permissions.
    ConnectionReply reply{cbor::make_alternative<decltype(ConnectionReply::data)>(index), {}};
    TARNWICK_CHECK(std::visit(read, reply.data));
    // Required here, though a request may leave its permissions out.
    TARNWICK_TRY(permissions_value, record.required("permissions", 1, at));
    TARNWICK_TRY(permissions, decode_permissions(*permissions_value, at.member("permissions")));
    reply.permissions = permissions;
    return reply;
}

// Shared by requests and replies. The JsonFailure kind tells the caller whether the body wasn't
// JSON at all (Syntax) or was JSON that doesn't fit the type (Shape).
template <typename T>
std::expected<T, JsonError> from_json_body(std::string_view body, Result<T> (*decode)(const json::value&)) {
    // Only a starting value: parse_json replaces it whenever it returns nothing, and it isn't read
    // otherwise.
    JsonError failure{JsonFailure::Syntax, Error("")};
    auto v = parse_json(body, failure);
    if (!v) return std::unexpected(std::move(failure));
    // The parsed tree stays alive in `v` during this call, which the decoders need because they
    // work with pointers into it. Their results hold copies of the strings.
    auto decoded = decode(*v);
    if (!decoded) return std::unexpected(JsonError{JsonFailure::Shape, std::move(decoded.error())});
    return std::move(*decoded);
}

// The keys must stay the same as those in decode_encoder_settings, which requires all four of
// them.
json::object encoder_settings_json(const EncoderSettings& s) {
    json::object o;
    o["codec"] = wire_name(s.codec);
    o["color_space"] = wire_name(s.color_space);
    o["preset"] = wire_name(s.preset);
    o["max_bitrate"] = s.max_bitrate;
    return o;
}

}  // namespace

std::expected<ConnectionRequest, JsonError> ConnectionRequest::from_json(std::string_view body) {
    return from_json_body<ConnectionRequest>(body, decode_request);
}

std::string ConnectionRequest::to_json() const {
    json::object proto;
    proto["type"] = protocol_tags.of(protocol.value);
    // WebTransport adds nothing, so its protocol object holds just "type"; WebRTC adds the offer.
    std::visit(cbor::overloaded{[](const ConnectionRequestProtocol::WebTransport&) {},
                          [&](const ConnectionRequestProtocol::WebRTC& rtc) { proto["sdp"] = rtc.sdp; }},
               protocol.value);
    json::object s;
    s["overlay_address"] = settings.overlay_address;
    s["username"] = settings.username;
    // Written even when they equal the defaults, as are the permissions, so the reader doesn't
    // depend on having the same defaults.
    s["encoder_settings"] = encoder_settings_json(settings.encoder_settings);
    s["permissions"] = permissions_json(settings.permissions);
    json::object root;
    root["protocol"] = std::move(proto);
    root["settings"] = std::move(s);
    return json::serialize(root);
}

// The braces fill WebTransport by position. Four of the five members are strings, so a change of
// order here or in the struct would still compile and put values under the wrong names.
ConnectionReply ConnectionReply::web_transport(std::string address, std::uint16_t port, std::string token,
                                               std::string certificate_hash, std::string codec,
                                               PermissionSet permissions) {
    return ConnectionReply{
        WebTransport{std::move(address), port, std::move(token), std::move(certificate_hash), std::move(codec)},
        permissions};
}

ConnectionReply ConnectionReply::web_rtc(std::string sdp_answer, PermissionSet permissions) {
    return ConnectionReply{WebRTC{std::move(sdp_answer)}, permissions};
}

std::string ConnectionReply::to_json() const {
    json::object d;
    d["type"] = reply_tags.of(data);
    // These keys are the ones decode_reply asks for, and it requires each of them; a renamed key
    // has to change in both places.
    std::visit(cbor::overloaded{[&](const WebTransport& wt) {
                              d["address"] = wt.address;
                              d["port"] = wt.port;
                              d["token"] = wt.token;
                              d["certificate_hash"] = wt.certificate_hash;
                              d["codec"] = wt.codec;
                          },
                          [&](const WebRTC& rtc) { d["sdp"] = rtc.sdp; }},
               data);
    json::object root;
    root["data"] = std::move(d);
    // Written even for an empty set, as [], because decode_reply treats a missing member as an
    // error.
    root["permissions"] = permissions_json(permissions);
    return json::serialize(root);
}

std::expected<ConnectionReply, JsonError> ConnectionReply::from_json(std::string_view body) {
    return from_json_body<ConnectionReply>(body, decode_reply);
}

}  // namespace tarnwick
