#include "protocol/desktop_event.h"

#include <array>

#include "core/try.h"
#include "protocol/cbor_fields.h"

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 5> desktop_event_tags{"clipboard", "video_frame", "cursor_shape",
                                                              "cursor_position", "codec_change"};

Result<DesktopEvent> decode_variant(std::size_t tag, cbor::Fields& fields) {
    switch (tag) {
        case 0: {
            TARNWICK_TRY(text_value, fields.required("text"));
            TARNWICK_TRY(text, cbor::take_text(*text_value));
            return DesktopEvent{ClipboardContents{std::move(text)}};
        }
        case 1: {
            TARNWICK_TRY(data_value, fields.required("data"));
            TARNWICK_TRY(data, cbor::take_bytes(*data_value));
            TARNWICK_TRY(keyframe_value, fields.required("keyframe"));
            TARNWICK_TRY(keyframe, cbor::to_bool(*keyframe_value));
            return DesktopEvent{FrameContents{std::move(data), keyframe}};
        }
        case 2: {
            TARNWICK_TRY(shape_value, fields.required("shape"));
            TARNWICK_TRY(shape, cbor::take_bytes(*shape_value));
            TARNWICK_TRY(xor_value, fields.optional("xor_shape"));
            std::optional<std::vector<std::uint8_t>> xor_shape;
            if (xor_value && !xor_value->is_null()) {
                TARNWICK_TRY(bytes, cbor::take_bytes(*xor_value));
                xor_shape = std::move(bytes);
            }
            TARNWICK_TRY(hx_value, fields.required("hotspot_x"));
            TARNWICK_TRY(hotspot_x, cbor::to_i32(*hx_value));
            TARNWICK_TRY(hy_value, fields.required("hotspot_y"));
            TARNWICK_TRY(hotspot_y, cbor::to_i32(*hy_value));
            return DesktopEvent{CursorShapeContents{std::move(shape), std::move(xor_shape), hotspot_x, hotspot_y}};
        }
        case 3: {
            TARNWICK_TRY(x_value, fields.required("x"));
            TARNWICK_TRY(x, cbor::to_i32(*x_value));
            TARNWICK_TRY(y_value, fields.required("y"));
            TARNWICK_TRY(y, cbor::to_i32(*y_value));
            TARNWICK_TRY(visible_value, fields.required("visible"));
            TARNWICK_TRY(visible, cbor::to_bool(*visible_value));
            return DesktopEvent{CursorPositionContents{x, y, visible}};
        }
        default: {
            TARNWICK_TRY(codec_value, fields.required("codec"));
            TARNWICK_TRY(codec, cbor::take_text(*codec_value));
            return DesktopEvent{CodecChangeContents{std::move(codec)}};
        }
    }
}

}  // namespace

void DesktopEvent::encode(cbor::Writer& w) const {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Clipboard>) {
                w.map_header(2);
                w.key("type");
                w.text("clipboard");
                w.key("text");
                w.text(e.text);
            } else if constexpr (std::is_same_v<T, VideoFrame>) {
                w.map_header(3);
                w.key("type");
                w.text("video_frame");
                w.key("data");
                w.byte_array(e.data);
                w.key("keyframe");
                w.boolean(e.keyframe);
            } else if constexpr (std::is_same_v<T, CursorShape>) {
                w.map_header(5);
                w.key("type");
                w.text("cursor_shape");
                w.key("shape");
                w.byte_array(e.shape);
                w.key("xor_shape");
                if (e.xor_shape) w.byte_array(*e.xor_shape);
                else w.null();
                w.key("hotspot_x");
                w.signed_int(e.hotspot_x);
                w.key("hotspot_y");
                w.signed_int(e.hotspot_y);
            } else if constexpr (std::is_same_v<T, CursorPosition>) {
                w.map_header(4);
                w.key("type");
                w.text("cursor_position");
                w.key("x");
                w.signed_int(e.x);
                w.key("y");
                w.signed_int(e.y);
                w.key("visible");
                w.boolean(e.visible);
            } else {
                w.map_header(2);
                w.key("type");
                w.text("codec_change");
                w.key("codec");
                w.text(e.codec);
            }
        },
        value);
}

Result<DesktopEvent> DesktopEvent::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(fields, cbor::Fields::of(value, "internally tagged enum DesktopEvent"));
    TARNWICK_TRY(tag_value, fields.required("type"));
    TARNWICK_TRY(tag, cbor::to_enum<std::size_t>(*tag_value, desktop_event_tags));
    return decode_variant(tag, fields);
}

Result<DesktopEvent> DesktopEvent::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

}  // namespace tarnwick
