#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "controlserver/control_api.h"
#include "core/stop_source.h"
#include "ipc/ipc_task_interface.h"
#include "streaming/remote_desktop_server.h"

namespace tarnwick {

// The long-lived components the service is made of, already constructed.
struct ServiceParts {
    std::shared_ptr<ControlApi> control_server;
    // In the order start requests are offered to them and events are delivered.
    std::vector<std::shared_ptr<RemoteDesktopServer>> streaming_servers;
    std::shared_ptr<IPCTaskInterface> ipc_task;
    // Performs Ctrl+Alt+Del on behalf of a client; the service does it itself. False when
    // the system has no such sequence: the capture process then presses the keys.
    std::function<bool()> send_sas;
    // Status reports to the service manager.
    std::function<void()> report_running;
    std::function<void()> report_stopped;
};

// Capacity of each of the orchestrator's three event queues.
inline constexpr std::size_t service_event_capacity = 32;

// The body of the service: starts the parts, runs the central loop over start
// requests, streaming-server events, capture events and the stop request, then shuts
// everything down in order. Returns after the stopped report.
boost::asio::awaitable<void> service_main(ServiceParts parts, std::shared_ptr<StopSource> stop);

}  // namespace tarnwick
