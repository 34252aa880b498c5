#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/channel.h"
#include "core/error.h"
#include "protocol/client_event.h"
#include "protocol/connection_request.h"
#include "protocol/desktop_event.h"
#include "protocol/encoder_settings.h"
#include "protocol/session.h"

namespace tarnwick {

// What a streaming server tells the service about its clients. Events of one client
// arrive in the order they happened.
struct RemoteDesktopServerEvent {
    // A client sent an event that decoded and that its permissions allow.
    struct ClientEventReceived {
        ClientEvent event;
        std::uint64_t client_id = 0;
        friend bool operator==(const ClientEventReceived&, const ClientEventReceived&) = default;
    };
    // The client finished connecting and can receive desktop events.
    struct ClientConnected {
        Session session;
        friend bool operator==(const ClientConnected&, const ClientConnected&) = default;
    };
    // The client's session ended, for whatever reason.
    struct ClientDisconnected {
        std::uint64_t client_id = 0;
        friend bool operator==(const ClientDisconnected&, const ClientDisconnected&) = default;
    };

    // The client lost pictures and cannot decode until the next key frame.
    struct KeyFrameRequested {
        std::uint64_t client_id = 0;
        friend bool operator==(const KeyFrameRequested&, const KeyFrameRequested&) = default;
    };

    std::variant<ClientEventReceived, ClientConnected, ClientDisconnected, KeyFrameRequested> value;
    friend bool operator==(const RemoteDesktopServerEvent&, const RemoteDesktopServerEvent&) = default;
};

using ServerEventChannel = BoundedChannel<RemoteDesktopServerEvent>;

// A transport that browsers reach the desktop through. Every operation may be called
// while the server's own tasks run; implementations synchronise internally. Sending an
// event waits for room in the service's queue, so nothing is dropped while it is open.
class RemoteDesktopServer {
public:
    virtual ~RemoteDesktopServer() = default;

    // Serves until stop() has been requested and the accept loop has ended. The server
    // keeps `events` for its whole life.
    virtual boost::asio::awaitable<void> start(std::shared_ptr<ServerEventChannel> events) = 0;
    // Closes every session of this server and makes start() finish.
    virtual boost::asio::awaitable<void> stop() = 0;
    // Whether add_peer would take up the request (its protocol is this server's). Cheap:
    // the service asks on its central loop.
    virtual bool serves(const ConnectionRequest& request) const = 0;
    // Prepares a connection for `client_id` and returns what the client needs to
    // connect, or an error saying why it could not (an error too when this server does
    // not serve the request's protocol). May take as long as a negotiation does: the
    // service runs it beside its central loop, concurrently with every other operation.
    virtual boost::asio::awaitable<Result<ConnectionReply>> add_peer(std::uint64_t client_id,
                                                                   const ConnectionRequest& request) = 0;
    // Ends that client's session if this server holds it.
    virtual boost::asio::awaitable<void> disconnect_peer(std::uint64_t client_id) = 0;
    // To one client, or to every client of this server when no id is given. The event
    // is shared, not copied, between servers and clients.
    virtual boost::asio::awaitable<void> send_desktop_event(std::optional<std::uint64_t> client_id,
                                                            std::shared_ptr<const DesktopEvent> event) = 0;
    // Brings the clients along with a new encoding of the stream.
    virtual boost::asio::awaitable<void> handle_encoder_settings_changed(const EncoderSettings& settings) = 0;
};

}  // namespace tarnwick
