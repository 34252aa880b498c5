#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "protocol/connection_permission.h"
#include "protocol/encoder_settings.h"

namespace tarnwick {

struct ConnectionRequestProtocol {
    struct WebTransport {
        friend bool operator==(const WebTransport&, const WebTransport&) = default;
    };
    // Carries the client's SDP offer.
    struct WebRTC {
        std::string sdp;
        friend bool operator==(const WebRTC&, const WebRTC&) = default;
    };
    std::variant<WebTransport, WebRTC> value;
    friend bool operator==(const ConnectionRequestProtocol&, const ConnectionRequestProtocol&) = default;
};

struct ConnectionSettings {
    std::string overlay_address;  // where clients reach this machine
    std::string username;         // the remote user's display name
    EncoderSettings encoder_settings;
    PermissionSet permissions;
    friend bool operator==(const ConnectionSettings&, const ConnectionSettings&) = default;
};

// Why a JSON body was refused: it is not JSON at all, or it has the wrong shape.
enum class JsonFailure { Syntax, Shape };
struct JsonError {
    JsonFailure kind;
    Error error;  // names the path of the failing member for shape errors
};

// The body of a start request.
struct ConnectionRequest {
    ConnectionRequestProtocol protocol;
    ConnectionSettings settings;

    // Accepts objects, or arrays of members in declaration order for every record.
    static std::expected<ConnectionRequest, JsonError> from_json(std::string_view body);
    std::string to_json() const;

    friend bool operator==(const ConnectionRequest&, const ConnectionRequest&) = default;
};

// The response body of a start request: how the client connects.
struct ConnectionReply {
    struct WebTransport {
        std::string address;
        std::uint16_t port = 0;
        std::string token;
        std::string certificate_hash;
        std::string codec;
        friend bool operator==(const WebTransport&, const WebTransport&) = default;
    };
    // Carries the agent's SDP answer.
    struct WebRTC {
        std::string sdp;
        friend bool operator==(const WebRTC&, const WebRTC&) = default;
    };

    std::variant<WebTransport, WebRTC> data;
    PermissionSet permissions;

    static ConnectionReply web_transport(std::string address, std::uint16_t port, std::string token,
                                         std::string certificate_hash, std::string codec, PermissionSet permissions);
    static ConnectionReply web_rtc(std::string sdp_answer, PermissionSet permissions);

    std::string to_json() const;
    static std::expected<ConnectionReply, JsonError> from_json(std::string_view body);

    friend bool operator==(const ConnectionReply&, const ConnectionReply&) = default;
};

}  // namespace tarnwick
