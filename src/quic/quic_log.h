#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace tarnwick::quic {

// The logger every part of the QUIC endpoint writes to.
const std::shared_ptr<spdlog::logger>& log();

}  // namespace tarnwick::quic
