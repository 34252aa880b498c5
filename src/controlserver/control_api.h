#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "controlserver/control_server_event.h"
#include "core/channel.h"
#include "core/error.h"
#include "protocol/session.h"

namespace tarnwick {

// What the orchestrator needs of the control API, so that it can run with a stand-in.
class ControlApi {
public:
    virtual ~ControlApi() = default;
    // Serves until stop(); an error means it could not start.
    virtual boost::asio::awaitable<Result<void>> start(std::shared_ptr<BoundedChannel<ControlServerEvent>> events) = 0;
    // Stops at once, cutting requests in progress.
    virtual void stop() = 0;
    // Replaces the session list that "/status" reports.
    virtual void set_sessions(std::vector<Session> sessions) = 0;
};

}  // namespace tarnwick
