#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace tarnwick {

// The capture process's main task. It logs its own failures.
boost::asio::awaitable<Result<void>> capture_main();

}  // namespace tarnwick
