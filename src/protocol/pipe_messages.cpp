#include "protocol/pipe_messages.h"

#include <array>

#include "core/try.h"
#include "protocol/adjacent_tag.h"
#include "protocol/cbor_fields.h"

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 4> service_event_tags{"session_list", "request_key_frame", "client_event",
                                                              "encoder_settings"};
constexpr std::array<std::string_view, 2> capture_event_tags{"desktop_event", "close_session"};

void tag_entry(cbor::Writer& w, std::size_t entries, std::string_view tag) {
    w.map_header(entries);
    w.key("type");
    w.text(tag);
}

Result<ServiceEvent> decode_service_payload(cbor::AdjacentTagged& tagged) {
    if (tagged.index == 1) return ServiceEvent{ServiceEvent::RequestKeyFrame{}};
    TARNWICK_TRY(data, cbor::required_data(tagged));
    switch (tagged.index) {
        case 0: {
            TARNWICK_TRY(items, cbor::take_array(*data));
            ServiceEvent::SessionList list;
            list.sessions.reserve(items.size());
            for (auto& item : items) {
                TARNWICK_TRY(session, Session::from_cbor(item));
                list.sessions.push_back(std::move(session));
            }
            return ServiceEvent{std::move(list)};
        }
        case 2: {
            TARNWICK_TRY(fields, cbor::Fields::of(*data, "struct ClientEventData"));
            TARNWICK_TRY(id_value, fields.required("client_id"));
            TARNWICK_TRY(client_id, cbor::to_u64(*id_value));
            TARNWICK_TRY(event_value, fields.required("event"));
            TARNWICK_TRY(event, ClientEvent::from_cbor(*event_value));
            return ServiceEvent{ServiceEvent::ClientEvent{client_id, std::move(event)}};
        }
        default: {
            TARNWICK_TRY(settings, EncoderSettings::from_cbor(*data));
            return ServiceEvent{ServiceEvent::EncoderSettings{settings}};
        }
    }
}

Result<CaptureTaskEvent> decode_capture_payload(cbor::AdjacentTagged& tagged) {
    TARNWICK_TRY(data, cbor::required_data(tagged));
    if (tagged.index == 1) {
        TARNWICK_TRY(fields, cbor::Fields::of(*data, "struct CloseSessionData"));
        TARNWICK_TRY(id_value, fields.required("client_id"));
        TARNWICK_TRY(client_id, cbor::to_u64(*id_value));
        return CaptureTaskEvent{CaptureTaskEvent::CloseSession{client_id}};
    }
    TARNWICK_TRY(fields, cbor::Fields::of(*data, "struct DesktopEventData"));
    // An absent id means "every client", whether written as null or left out.
    TARNWICK_TRY(id_value, fields.optional("client_id"));
    std::optional<std::uint64_t> client_id;
    if (id_value && !id_value->is_null()) {
        TARNWICK_TRY(id, cbor::to_u64(*id_value));
        client_id = id;
    }
    TARNWICK_TRY(event_value, fields.required("event"));
    TARNWICK_TRY(event, DesktopEvent::from_cbor(*event_value));
    return CaptureTaskEvent{CaptureTaskEvent::DesktopEvent{client_id, std::move(event)}};
}

}  // namespace

void ServiceEvent::encode(cbor::Writer& w) const {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SessionList>) {
                tag_entry(w, 2, "session_list");
                w.key("data");
                w.array_header(e.sessions.size());
                for (const auto& session : e.sessions) session.encode(w);
            } else if constexpr (std::is_same_v<T, RequestKeyFrame>) {
                tag_entry(w, 1, "request_key_frame");
            } else if constexpr (std::is_same_v<T, ClientEvent>) {
                tag_entry(w, 2, "client_event");
                w.key("data");
                w.map_header(2);
                w.key("client_id");
                w.unsigned_int(e.client_id);
                w.key("event");
                e.event.encode(w);
            } else {
                tag_entry(w, 2, "encoder_settings");
                w.key("data");
                e.settings.encode(w);
            }
        },
        value);
}

Result<ServiceEvent> ServiceEvent::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(tagged, cbor::split_adjacent(value, service_event_tags, "ServiceEvent"));
    return decode_service_payload(tagged);
}

Result<ServiceEvent> ServiceEvent::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

void CaptureTaskEvent::encode(cbor::Writer& w) const {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, DesktopEvent>) {
                tag_entry(w, 2, "desktop_event");
                w.key("data");
                w.map_header(2);
                w.key("client_id");
                if (e.client_id) w.unsigned_int(*e.client_id);
                else w.null();
                w.key("event");
                e.event.encode(w);
            } else {
                tag_entry(w, 2, "close_session");
                w.key("data");
                w.map_header(1);
                w.key("client_id");
                w.unsigned_int(e.client_id);
            }
        },
        value);
}

Result<CaptureTaskEvent> CaptureTaskEvent::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(tagged, cbor::split_adjacent(value, capture_event_tags, "CaptureTaskEvent"));
    return decode_capture_payload(tagged);
}

Result<CaptureTaskEvent> CaptureTaskEvent::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

}  // namespace tarnwick
