#include "service/service_host.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "config/shared_config.h"
#include "controlserver/control_server.h"
#include "core/channel.h"
#include "core/logging.h"
#include "core/panic.h"
#include "core/spawn.h"
#include "platform/stop_control.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;

// Capacity of the control server's queue of start requests.
constexpr std::size_t control_event_capacity = 32;

// Until streaming servers exist no start request can be accepted, which the
// management system hears as 400, exactly as when no server takes a request.
asio::awaitable<void> refuse_start_requests(std::shared_ptr<BoundedChannel<ControlServerEvent>> events) {
    while (auto event = co_await events->receive()) {
        logging::logger("tarnwick::service")->info("No streaming server accepted the start request");
        event->start.reply.send(HttpStatus{400});
    }
}

}  // namespace

void run_service_host() {
    // First, before any thread exists, so that the stop signals reach only this one.
    platform::StopControl stop;

    auto config = Config::create();
    if (!config) panic("Failed to load the configuration: " + config.error().to_string());
    auto shared_config = std::make_shared<SharedConfig>(std::move(*config));

    asio::io_context runtime;
    auto events = std::make_shared<BoundedChannel<ControlServerEvent>>(runtime.get_executor(), control_event_capacity);
    auto control_server = ControlServer::create(runtime.get_executor(), shared_config);
    asio::co_spawn(
        runtime,
        [control_server, events]() -> asio::awaitable<void> {
            auto served = co_await control_server->start(events);
            if (!served) panic(served.error().context("Control server failed").to_string());
        },
        rethrow_fault);
    asio::co_spawn(runtime, refuse_start_requests(events), rethrow_fault);

    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

    stop.wait();
    control_server->stop();
    events->close();
    // The workers return once the control server and the request loop have finished.
}

}  // namespace tarnwick
