/*
 * Writes client events as CBOR, reads them back and decides which permission each one needs.
 * Encoding visits the held alternative, and the matching write overload gets its tag text from
 * client_event_tags. Decoding tries the tagged map form first and then hands the same value to
 * InputEvent::from_cbor, so a failed tagged attempt is a fallback and not yet an error.
 */
#include "protocol/client_event.h"

#include <optional>

#include "core/try.h"
#include "protocol/cbor_fields.h"
#include "protocol/variant_tags.h"

namespace tarnwick {
namespace {

using cbor::Tag;

// Input events carry their own "type" values, so they have no tag here.
constexpr auto client_event_tags = cbor::variant_tags<decltype(ClientEvent::value)>(
    Tag<ClientEvent::CtrlAltDel>{"ctrl_alt_del"}, Tag<ClientEvent::ReadClipboard>{"read_clipboard"},
    Tag<ClientEvent::WriteClipboard>{"write_clipboard"}, Tag<ClientEvent::Input>{""});

void write(cbor::Writer& w, std::string_view tag, const ClientEvent::CtrlAltDel&) { cbor::tagged_map(w, 1, tag); }
void write(cbor::Writer& w, std::string_view tag, const ClientEvent::ReadClipboard&) { cbor::tagged_map(w, 1, tag); }

void write(cbor::Writer& w, std::string_view tag, const ClientEvent::WriteClipboard& e) {
    cbor::tagged_map(w, 2, tag);
    w.key("text");
    w.text(e.contents.text);
}

void write(cbor::Writer& w, std::string_view, const ClientEvent::Input& e) { e.encode(w); }

// Whether the fields fill the alternative; false sends the value on to the next form.
bool read(cbor::Fields&, ClientEvent::CtrlAltDel&) { return true; }
bool read(cbor::Fields&, ClientEvent::ReadClipboard&) { return true; }

bool read(cbor::Fields& fields, ClientEvent::WriteClipboard& e) {
    auto text_value = fields.required("text");
    if (!text_value) return false;
    auto* text = (*text_value)->get<std::string>();
    if (!text) return false;
    // The string is moved out only after both checks have passed. A read that returns false has
    // taken nothing, and the input event decoder can still look at the whole value.
    e.contents.text = std::move(*text);
    return true;
}

bool read(cbor::Fields&, ClientEvent::Input&) { return false; }  // never named by a tag

// Tries the tagged variants; an empty result means "not one of them".
std::optional<ClientEvent> decode_tagged(cbor::Value& value) {
    auto fields = cbor::Fields::of(value, "map");
    if (!fields) return std::nullopt;
    auto tag_value = fields->required("type");
    if (!tag_value) return std::nullopt;
    const auto* tag = (*tag_value)->get<std::string>();
    if (!tag) return std::nullopt;
    const auto index = client_event_tags.index_of(*tag);
    if (!index) return std::nullopt;
    ClientEvent event{cbor::make_alternative<decltype(ClientEvent::value)>(*index)};
    // The alternative chosen by the tag starts out default-made, and its type picks the read
    // overload that fills it. A "write_clipboard" map without a string "text" gives false here,
    // drops the event and is then tried as an input event.
    if (!std::visit([&](auto& e) { return read(*fields, e); }, event.value)) return std::nullopt;
    return event;
}

}  // namespace

bool ClientEvent::allowed(const PermissionSet& permissions) const {
    // Clipboard and Control don't imply each other: a session with only Control may send input and
    // CtrlAltDel but neither clipboard event.
    const bool needs_clipboard =
        std::holds_alternative<ReadClipboard>(value) || std::holds_alternative<WriteClipboard>(value);
    return permissions.contains(needs_clipboard ? ConnectionPermission::Clipboard : ConnectionPermission::Control);
}

void ClientEvent::encode(cbor::Writer& w) const {
    std::visit([&](const auto& e) { write(w, client_event_tags.of(value), e); }, value);
}

Result<ClientEvent> ClientEvent::from_cbor(cbor::Value& value) {
    if (auto tagged = decode_tagged(value)) return std::move(*tagged);
    if (auto input = InputEvent::from_cbor(value)) return ClientEvent{std::move(*input)};
    return fail("data did not match any variant of untagged enum ClientEvent");
}

Result<ClientEvent> ClientEvent::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    // Malformed CBOR keeps the decoder's own error; only a well-formed item of the wrong shape
    // gets the general "did not match" message.
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

}  // namespace tarnwick
