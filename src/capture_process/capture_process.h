#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace tarnwick {

// The capture process's main task: builds the desktop's parts and the connected-users
// window, connects to the service and runs the capture loop. It logs its own failures.
boost::asio::awaitable<Result<void>> capture_main();

}  // namespace tarnwick
