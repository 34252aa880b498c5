#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/error.h"
#include "protocol/client_event.h"
#include "protocol/desktop_event.h"
#include "protocol/encoder_settings.h"
#include "protocol/session.h"

namespace tarnwick {

// Service to capture process. Adjacently tagged: {"type": tag, "data": payload}.
struct ServiceEvent {
    // Every connected session, in the order they connected; may be empty.
    struct SessionList {
        std::vector<Session> sessions;
        friend bool operator==(const SessionList&, const SessionList&) = default;
    };
    struct RequestKeyFrame {
        friend bool operator==(const RequestKeyFrame&, const RequestKeyFrame&) = default;
    };
    struct RelayedClientEvent {
        std::uint64_t client_id = 0;
        ClientEvent event;
        friend bool operator==(const RelayedClientEvent&, const RelayedClientEvent&) = default;
    };
    struct EncoderSettingsUpdate {
        EncoderSettings settings;
        friend bool operator==(const EncoderSettingsUpdate&, const EncoderSettingsUpdate&) = default;
    };

    std::variant<SessionList, RequestKeyFrame, RelayedClientEvent, EncoderSettingsUpdate> value;

    void encode(cbor::Writer& w) const;
    static Result<ServiceEvent> from_cbor(cbor::Value& value);
    // One complete frame body; octets after the first item are an error.
    static Result<ServiceEvent> from_cbor_bytes(std::span<const std::uint8_t> bytes);

    friend bool operator==(const ServiceEvent&, const ServiceEvent&) = default;
};

// The client of a plain pointer move (no button, no wheel), whose only effect is where
// the pointer ends up; nothing for any other event.
std::optional<std::uint64_t> pointer_move_client(const ServiceEvent& event);

// Capture process to service. Adjacently tagged like ServiceEvent.
struct CaptureTaskEvent {
    // For one client when client_id is set, for every connected client otherwise.
    struct RelayedDesktopEvent {
        std::optional<std::uint64_t> client_id;
        DesktopEvent event;
        friend bool operator==(const RelayedDesktopEvent&, const RelayedDesktopEvent&) = default;
    };
    // The local user asked to end this session.
    struct CloseSession {
        std::uint64_t client_id = 0;
        friend bool operator==(const CloseSession&, const CloseSession&) = default;
    };

    std::variant<RelayedDesktopEvent, CloseSession> value;

    void encode(cbor::Writer& w) const;
    static Result<CaptureTaskEvent> from_cbor(cbor::Value& value);
    static Result<CaptureTaskEvent> from_cbor_bytes(std::span<const std::uint8_t> bytes);

    friend bool operator==(const CaptureTaskEvent&, const CaptureTaskEvent&) = default;
};

}  // namespace tarnwick
