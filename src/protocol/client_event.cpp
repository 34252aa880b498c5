#include "protocol/client_event.h"

#include <array>
#include <optional>

#include "core/try.h"
#include "protocol/cbor_fields.h"

namespace tarnwick {
namespace {

// Tries the tagged variants; an empty result means "not one of them".
std::optional<ClientEvent> decode_tagged(cbor::Value& value) {
    auto fields = cbor::Fields::of(value, "map");
    if (!fields) return std::nullopt;
    auto tag_value = fields->required("type");
    if (!tag_value) return std::nullopt;
    const auto* tag = (*tag_value)->get<std::string>();
    if (!tag) return std::nullopt;
    if (*tag == "ctrl_alt_del") return ClientEvent{ClientEvent::CtrlAltDel{}};
    if (*tag == "read_clipboard") return ClientEvent{ClientEvent::ReadClipboard{}};
    if (*tag == "write_clipboard") {
        auto text_value = fields->required("text");
        if (!text_value) return std::nullopt;
        auto* text = (*text_value)->get<std::string>();
        if (!text) return std::nullopt;
        return ClientEvent{ClientEvent::WriteClipboard{ClipboardContents{std::move(*text)}}};
    }
    return std::nullopt;
}

}  // namespace

bool ClientEvent::allowed(const PermissionSet& permissions) const {
    const bool needs_clipboard =
        std::holds_alternative<ReadClipboard>(value) || std::holds_alternative<WriteClipboard>(value);
    return permissions.contains(needs_clipboard ? ConnectionPermission::Clipboard : ConnectionPermission::Control);
}

void ClientEvent::encode(cbor::Writer& w) const {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, CtrlAltDel>) {
                w.map_header(1);
                w.key("type");
                w.text("ctrl_alt_del");
            } else if constexpr (std::is_same_v<T, ReadClipboard>) {
                w.map_header(1);
                w.key("type");
                w.text("read_clipboard");
            } else if constexpr (std::is_same_v<T, WriteClipboard>) {
                w.map_header(2);
                w.key("type");
                w.text("write_clipboard");
                w.key("text");
                w.text(e.contents.text);
            } else {
                e.encode(w);
            }
        },
        value);
}

Result<ClientEvent> ClientEvent::from_cbor(cbor::Value& value) {
    if (auto tagged = decode_tagged(value)) return std::move(*tagged);
    if (auto input = InputEvent::from_cbor(value)) return ClientEvent{std::move(*input)};
    return fail("data did not match any variant of untagged enum ClientEvent");
}

Result<ClientEvent> ClientEvent::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

}  // namespace tarnwick
