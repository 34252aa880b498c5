/*
 * Turns desktop events into CBOR maps and back. Encoding visits the active alternative, looks up
 * its tag in the table and calls the write overload for that payload. Decoding gives the same
 * table to a shared helper, along with a callback that picks the read overload by payload type.
 * Each write and read pair has to agree on key names and value types, since nothing here checks
 * one against the other.
 */
#include "protocol/desktop_event.h"

#include "core/try.h"
#include "protocol/cbor_fields.h"
#include "protocol/variant_tags.h"

namespace tarnwick {
namespace {

using cbor::Tag;

// Used in both directions, so changing a string changes what is accepted as well as what is sent.
constexpr auto desktop_event_tags = cbor::variant_tags<decltype(DesktopEvent::value)>(
    Tag<DesktopEvent::Clipboard>{"clipboard"}, Tag<DesktopEvent::VideoFrame>{"video_frame"},
    Tag<DesktopEvent::CursorShape>{"cursor_shape"}, Tag<DesktopEvent::CursorPosition>{"cursor_position"},
    Tag<DesktopEvent::CodecChange>{"codec_change"});

// The count given to tagged_map includes the tag's own pair, so one payload field makes 2. It has
// to change together with the fields written below, or the map would announce a different number
// of pairs than follow.
void write(cbor::Writer& w, std::string_view tag, const ClipboardContents& e) {
    cbor::tagged_map(w, 2, tag);
    w.key("text");
    w.text(e.text);
}

void write(cbor::Writer& w, std::string_view tag, const FrameContents& e) {
    cbor::tagged_map(w, 3, tag);
    w.key("data");
    w.byte_array(e.data);
    w.key("keyframe");
    w.boolean(e.keyframe);
}

void write(cbor::Writer& w, std::string_view tag, const CursorShapeContents& e) {
    cbor::tagged_map(w, 5, tag);
    w.key("shape");
    w.byte_array(e.shape);
    w.key("xor_shape");
    // A missing xor_shape is still written, as null, so the count of 5 (the tag and four fields)
    // holds in both cases.
    if (e.xor_shape) w.byte_array(*e.xor_shape);
    else w.null();
    w.key("hotspot_x");
    w.signed_int(e.hotspot_x);
    w.key("hotspot_y");
    w.signed_int(e.hotspot_y);
}

void write(cbor::Writer& w, std::string_view tag, const CursorPositionContents& e) {
    cbor::tagged_map(w, 4, tag);
    w.key("x");
    w.signed_int(e.x);
    w.key("y");
    w.signed_int(e.y);
    w.key("visible");
    w.boolean(e.visible);
}

void write(cbor::Writer& w, std::string_view tag, const CodecChangeContents& e) {
    cbor::tagged_map(w, 2, tag);
    w.key("codec");
    w.text(e.codec);
}


Result<void> read(cbor::Fields& fields, ClipboardContents& e) {
    TARNWICK_TRY(text_value, fields.required("text"));
    TARNWICK_TRY(text, cbor::take_text(*text_value));
    e.text = std::move(text);
    return {};
}

Result<void> read(cbor::Fields& fields, FrameContents& e) {
    TARNWICK_TRY(data_value, fields.required("data"));
    TARNWICK_TRY(data, cbor::take_bytes(*data_value));
    TARNWICK_TRY(keyframe_value, fields.required("keyframe"));
    TARNWICK_TRY(keyframe, cbor::to_bool(*keyframe_value));
    // Assigned only after both fields have been read, so a failure on either one leaves e as it
    // was.
    e = FrameContents{std::move(data), keyframe};
    return {};
}

Result<void> read(cbor::Fields& fields, CursorShapeContents& e) {
    TARNWICK_TRY(shape_value, fields.required("shape"));
    TARNWICK_TRY(shape, cbor::take_bytes(*shape_value));
    TARNWICK_TRY(xor_value, fields.optional("xor_shape"));
    std::optional<std::vector<std::uint8_t>> xor_shape;
    // A missing key and an explicit null both leave xor_shape empty, although write produces only
    // the null form.
    if (xor_value && !xor_value->is_null()) {
        TARNWICK_TRY(bytes, cbor::take_bytes(*xor_value));
        xor_shape = std::move(bytes);
    }
    TARNWICK_TRY(hx_value, fields.required("hotspot_x"));
    TARNWICK_TRY(hotspot_x, cbor::to_i32(*hx_value));
    TARNWICK_TRY(hy_value, fields.required("hotspot_y"));
    TARNWICK_TRY(hotspot_y, cbor::to_i32(*hy_value));
    e = CursorShapeContents{std::move(shape), std::move(xor_shape), hotspot_x, hotspot_y};
    return {};
}

Result<void> read(cbor::Fields& fields, CursorPositionContents& e) {
    TARNWICK_TRY(x_value, fields.required("x"));
    TARNWICK_TRY(x, cbor::to_i32(*x_value));
    TARNWICK_TRY(y_value, fields.required("y"));
    TARNWICK_TRY(y, cbor::to_i32(*y_value));
    TARNWICK_TRY(visible_value, fields.required("visible"));
    TARNWICK_TRY(visible, cbor::to_bool(*visible_value));
    e = CursorPositionContents{x, y, visible};
    return {};
}

Result<void> read(cbor::Fields& fields, CodecChangeContents& e) {
    TARNWICK_TRY(codec_value, fields.required("codec"));
    TARNWICK_TRY(codec, cbor::take_text(*codec_value));
    e.codec = std::move(codec);
    return {};
}

}  // namespace

void DesktopEvent::encode(cbor::Writer& w) const {
    // The overload is chosen at compile time for each alternative, so a new one without a matching
    // write does not build.
    std::visit([&](const auto& e) { write(w, desktop_event_tags.of(value), e); }, value);
}

Result<DesktopEvent> DesktopEvent::from_cbor(cbor::Value& value) {
    return cbor::decode_internally_tagged<DesktopEvent>(value, desktop_event_tags, "internally tagged enum DesktopEvent",
                                                        [](cbor::Fields& fields, auto& e) { return read(fields, e); });
}

Result<DesktopEvent> DesktopEvent::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    // The decoded tree is kept in a named local because from_cbor takes a non-const reference,
    // which cannot bind to a temporary.
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

}  // namespace tarnwick
