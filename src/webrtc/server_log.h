#pragma once

#include <memory>

#include "core/logging.h"

namespace tarnwick::webrtc {

// The WebRTC server's logger, shared by its data channels, peers and the server itself.
inline std::shared_ptr<spdlog::logger> log() { return logging::logger("tarnwick::webrtcserver"); }

}  // namespace tarnwick::webrtc
