#pragma once

#include "webtransport/quic_endpoint.h"
#include "webtransport/webtransport_transport.h"

namespace tarnwick::webtransport {

// The session layer's transport, served by a QUIC endpoint. The endpoint answers a
// well-formed WebTransport CONNECT itself, so a request handed out by accept() is
// already answered; dropping it unaccepted closes that session.
EndpointFactory quic_endpoint_factory(QuicEndpoint::Options options = {});

}  // namespace tarnwick::webtransport
