#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "capture/capture_loop_ports.h"
#include "core/error.h"

namespace tarnwick {

// The connected-users window this build has, started on a thread of its own; close
// requests go to a queue on `loop`. Fails when it cannot start or the build has none:
// the capture process then runs without it.
Result<std::unique_ptr<capture::ConnectedUsersPopup>> start_connected_users_popup(boost::asio::any_io_executor loop);

}  // namespace tarnwick
