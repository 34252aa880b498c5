#pragma once

// The service's link to its capture process on Linux: a Unix-domain stream socket.
// Chosen by the build (this directory is on the include path of Linux builds only).

#include <boost/asio/local/stream_protocol.hpp>

namespace tarnwick::platform {

using PipeStream = boost::asio::local::stream_protocol::socket;

}  // namespace tarnwick::platform
