#pragma once

#include <string>
#include <variant>

#include "core/channel.h"
#include "protocol/connection_request.h"

namespace tarnwick {

// An HTTP status the orchestrator answers a start request with instead of a reply
// (400 when no streaming server accepted it), and why, as the response's text.
struct HttpStatus {
    unsigned code;
    std::string reason;
    friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
};

using StartConnectionReply = std::variant<HttpStatus, ConnectionReply>;

// A "/start" request on its way to the orchestrator, which sends exactly one value on
// `reply`. The caller may have gone away by then; the value is then dropped.
struct StartConnectionRequest {
    ConnectionRequest request;
    OneShotSender<StartConnectionReply> reply;
};

// What the control server asks of the orchestrator. Start requests are the only kind.
struct ControlServerEvent {
    StartConnectionRequest start;
};

}  // namespace tarnwick
