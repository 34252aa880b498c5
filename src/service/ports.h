#pragma once

#include <cstdint>

namespace tarnwick {

// The service's fixed ports, in one place because the management system and browsers
// expect them; components take their port as an argument so that tests can use free ones.
inline constexpr std::uint16_t control_api_port = 30000;    // TCP, the control API
inline constexpr std::uint16_t webtransport_port = 30000;   // UDP, WebTransport streaming

}  // namespace tarnwick
