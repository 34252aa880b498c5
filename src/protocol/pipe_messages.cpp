/*
 * Turns the messages between the service and the capture process into CBOR and back. Encoding
 * visits the variant, looks up the wire name of the alternative it holds in a tag table and calls
 * the write() overload for that type. Decoding runs the other way: the tag gives an index, an
 * empty alternative is built at that index, and the matching read() fills it from the payload.
 * Errors are passed up at each step, so a caller gets a whole message or none. An alternative
 * therefore needs three things that agree: a table entry, a write() and a read().
 */
#include "protocol/pipe_messages.h"

#include "core/try.h"
#include "protocol/adjacent_tag.h"
#include "protocol/cbor_fields.h"
#include "protocol/variant_tags.h"

namespace tarnwick {
namespace {

using cbor::Tag;

// The entries follow the variant's own order because names are looked up by index: RequestKeyFrame
// sits at index 1 and so goes out as request_key_frame.
constexpr auto service_event_tags = cbor::variant_tags<decltype(ServiceEvent::value)>(
    Tag<ServiceEvent::SessionList>{"session_list"}, Tag<ServiceEvent::RequestKeyFrame>{"request_key_frame"},
    Tag<ServiceEvent::RelayedClientEvent>{"client_event"}, Tag<ServiceEvent::EncoderSettingsUpdate>{"encoder_settings"});
constexpr auto capture_event_tags = cbor::variant_tags<decltype(CaptureTaskEvent::value)>(
    Tag<CaptureTaskEvent::RelayedDesktopEvent>{"desktop_event"}, Tag<CaptureTaskEvent::CloseSession>{"close_session"});

void write(cbor::Writer& w, std::string_view tag, const ServiceEvent::SessionList& e) {
    // The count passed to tagged_map() includes the type entry, so it is 2 with a payload and 1
    // for a message that consists of its tag alone.
    cbor::tagged_map(w, 2, tag);
    w.key("data");
    // An empty list is still written, as an array of length 0, because read() insists on the data
    // key.
    w.array_header(e.sessions.size());
    for (const auto& session : e.sessions) session.encode(w);
}

void write(cbor::Writer& w, std::string_view tag, const ServiceEvent::RequestKeyFrame&) {
    cbor::tagged_map(w, 1, tag);
}

void write(cbor::Writer& w, std::string_view tag, const ServiceEvent::RelayedClientEvent& e) {
    cbor::tagged_map(w, 2, tag);
    w.key("data");
    // The header announces the number of entries up front, so it has to change together with the
    // keys written below it.
    w.map_header(2);
    w.key("client_id");
    w.unsigned_int(e.client_id);
    w.key("event");
    e.event.encode(w);
}

void write(cbor::Writer& w, std::string_view tag, const ServiceEvent::EncoderSettingsUpdate& e) {
    cbor::tagged_map(w, 2, tag);
    w.key("data");
    e.settings.encode(w);
}

void write(cbor::Writer& w, std::string_view tag, const CaptureTaskEvent::RelayedDesktopEvent& e) {
    cbor::tagged_map(w, 2, tag);
    w.key("data");
    w.map_header(2);
    w.key("client_id");
    // An unset id is written as null instead of being left out, which keeps the map at its two
    // announced entries.
    if (e.client_id) w.unsigned_int(*e.client_id);
    else w.null();
    w.key("event");
    e.event.encode(w);
}

void write(cbor::Writer& w, std::string_view tag, const CaptureTaskEvent::CloseSession& e) {
    cbor::tagged_map(w, 2, tag);
    w.key("data");
    w.map_header(1);
    w.key("client_id");
    w.unsigned_int(e.client_id);
}

Result<void> read(cbor::AdjacentTagged& tagged, ServiceEvent::SessionList& e) {
    TARNWICK_TRY(data, cbor::required_data(tagged));
    TARNWICK_TRY(items, cbor::take_array(*data));
    e.sessions.reserve(items.size());
    // Sessions keep the order of the array, and the first one that fails to decode fails the whole
    // message.
    for (auto& item : items) {
        TARNWICK_TRY(session, Session::from_cbor(item));
        e.sessions.push_back(std::move(session));
    }
    return {};
}

// Carries no payload; one that is there anyway is ignored.
Result<void> read(cbor::AdjacentTagged&, ServiceEvent::RequestKeyFrame&) { return {}; }

Result<void> read(cbor::AdjacentTagged& tagged, ServiceEvent::RelayedClientEvent& e) {
    TARNWICK_TRY(data, cbor::required_data(tagged));
    TARNWICK_TRY(fields, cbor::Fields::of(*data, "struct ClientEventData"));
    TARNWICK_TRY(id_value, fields.required("client_id"));
    TARNWICK_TRY(client_id, cbor::to_u64(*id_value));
    TARNWICK_TRY(event_value, fields.required("event"));
    TARNWICK_TRY(event, ClientEvent::from_cbor(*event_value));
    e = ServiceEvent::RelayedClientEvent{client_id, std::move(event)};
    return {};
}

Result<void> read(cbor::AdjacentTagged& tagged, ServiceEvent::EncoderSettingsUpdate& e) {
    TARNWICK_TRY(data, cbor::required_data(tagged));
    TARNWICK_TRY(settings, EncoderSettings::from_cbor(*data));
    e.settings = settings;
    return {};
}

Result<void> read(cbor::AdjacentTagged& tagged, CaptureTaskEvent::RelayedDesktopEvent& e) {
    TARNWICK_TRY(data, cbor::required_data(tagged));
    TARNWICK_TRY(fields, cbor::Fields::of(*data, "struct DesktopEventData"));
    // An absent id means "every client", whether written as null or left out.
    TARNWICK_TRY(id_value, fields.optional("client_id"));
    // Only a present, non-null id is parsed, so a malformed one fails the message instead of
    // turning it into one for every client.
    if (id_value && !id_value->is_null()) {
        TARNWICK_TRY(id, cbor::to_u64(*id_value));
        e.client_id = id;
    }
    TARNWICK_TRY(event_value, fields.required("event"));
    TARNWICK_TRY(event, DesktopEvent::from_cbor(*event_value));
    e.event = std::move(event);
    return {};
}

Result<void> read(cbor::AdjacentTagged& tagged, CaptureTaskEvent::CloseSession& e) {
    TARNWICK_TRY(data, cbor::required_data(tagged));
    TARNWICK_TRY(fields, cbor::Fields::of(*data, "struct CloseSessionData"));
    TARNWICK_TRY(id_value, fields.required("client_id"));
    TARNWICK_TRY(client_id, cbor::to_u64(*id_value));
    e.client_id = client_id;
    return {};
}

// Decodes an adjacently tagged union whose alternatives each have a read() overload.
template <typename Message>
Result<Message> decode_adjacent(cbor::Value& value, const cbor::VariantTags<decltype(Message::value)>& tags,
                                std::string_view name) {
    // The returned index is the tag's position in the names table, which is what
    // make_alternative() needs: an index below the variant's size.
    TARNWICK_TRY(tagged, cbor::split_adjacent(value, tags.names, name));
    Message message{cbor::make_alternative<decltype(Message::value)>(tagged.index)};
    // The alternative just built selects the read() overload by its type. The tag client_event,
    // for example, gives index 2 and so the overload for RelayedClientEvent.
    TARNWICK_CHECK(std::visit([&](auto& e) { return read(tagged, e); }, message.value));
    return message;
}

}  // namespace

void ServiceEvent::encode(cbor::Writer& w) const {
    std::visit([&](const auto& e) { write(w, service_event_tags.of(value), e); }, value);
}

Result<ServiceEvent> ServiceEvent::from_cbor(cbor::Value& value) {
    return decode_adjacent<ServiceEvent>(value, service_event_tags, "ServiceEvent");
}

Result<ServiceEvent> ServiceEvent::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

void CaptureTaskEvent::encode(cbor::Writer& w) const {
    std::visit([&](const auto& e) { write(w, capture_event_tags.of(value), e); }, value);
}

Result<CaptureTaskEvent> CaptureTaskEvent::from_cbor(cbor::Value& value) {
    return decode_adjacent<CaptureTaskEvent>(value, capture_event_tags, "CaptureTaskEvent");
}

Result<CaptureTaskEvent> CaptureTaskEvent::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

// Peels off one layer per step, from relayed event to client input to mouse event to move, and
// gives up at the first that does not match. Button and scroll events must yield nothing, because
// they do more than place the pointer.
std::optional<std::uint64_t> pointer_move_client(const ServiceEvent& event) {
    const auto* relayed = std::get_if<ServiceEvent::RelayedClientEvent>(&event.value);
    if (!relayed) return std::nullopt;
    const auto* input = std::get_if<ClientEvent::Input>(&relayed->event.value);
    if (!input) return std::nullopt;
    const auto* mouse = std::get_if<InputEvent::Mouse>(&input->value);
    if (!mouse || !std::holds_alternative<MouseEventType::Move>(mouse->event.value)) return std::nullopt;
    return relayed->client_id;
}

}  // namespace tarnwick
