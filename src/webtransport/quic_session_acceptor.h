#pragma once

#include "quic/quic_endpoint.h"
#include "webtransport/webtransport_transport.h"

namespace tarnwick::webtransport {

// The session layer's transport, served by a QUIC endpoint. The endpoint answers a
// well-formed WebTransport CONNECT itself, so a request handed out by accept() is
// already answered; dropping it unaccepted closes that session. The endpoint listens
// on `address` (every IPv4 interface unless told otherwise, as the agent serves).
EndpointFactory quic_endpoint_factory(quic::QuicEndpoint::Options options = {},
                                      boost::asio::ip::address address = boost::asio::ip::address_v4::any());

}  // namespace tarnwick::webtransport
