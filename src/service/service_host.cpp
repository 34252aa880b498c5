#include "service/service_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "config/shared_config.h"
#include "controlserver/control_server.h"
#include "core/panic.h"
#include "core/stop_source.h"
#include "file_transfer/file_transfer.h"
#include "ipc/ipc_task.h"
#include "platform/capture_pipe.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/secure_attention.h"
#include "platform/service_host.h"
#include "service/ports.h"
#include "service/service_main.h"
#include "service/webrtc_part.h"
#include "webtransport/quic_session_acceptor.h"
#include "webtransport/webtransport_server.h"

namespace tarnwick {
namespace {

// Long enough for every orderly step of a stop (servers closing their sessions, the
// capture process's pipe), short enough that a service manager need not kill us.
constexpr std::chrono::seconds service_stop_deadline{15};

}  // namespace

void run_service_host(platform::ServiceHost& host) {
    namespace asio = boost::asio;
    if (auto sas = platform::check_sas_generation(); !sas) panic(sas.error().to_string());
    auto config = Config::create();
    if (!config) panic("Failed to load the configuration: " + config.error().to_string());
    auto private_key = config->private_key();
    auto shared_config = std::make_shared<SharedConfig>(std::move(*config));

    ControlServerOptions control_options;
    control_options.port = control_api_port;
    asio::io_context runtime;
    // The capture process is this executable in its other run mode.
    auto executable = platform::executable_path();
    if (!executable) panic(executable.error().context("Failed to determine the executable's path").to_string());
    std::shared_ptr<platform::CaptureProcessLauncher> launcher = platform::make_capture_process_launcher(
        runtime.get_executor(), platform::CaptureLaunchOptions{.executable = *executable, .endpoint = {}});
    // Clients reach the files of whoever is at the console, with that user's rights; both
    // transports share the disk's threads.
    auto file_context = make_file_transfer_context(open_console_user_files);
    auto file_transfers =
        std::make_shared<FileTransfers<webtransport::FileTransferClient>>(runtime.get_executor(), file_context);
    // A flood of strangers' connections leaves the allocator holding their memory.
    quic::QuicEndpoint::Options quic_options;
    quic_options.on_strangers_gone = platform::release_free_memory;
    // Start requests are offered to WebRTC first, where the build has it.
    std::vector<std::shared_ptr<RemoteDesktopServer>> streaming_servers;
    if (auto webrtc = make_webrtc_server(runtime.get_executor(), file_context)) streaming_servers.push_back(std::move(webrtc));
    streaming_servers.push_back(std::make_shared<WebTransportServer>(runtime.get_executor(), std::move(private_key),
                                                                     webtransport_port,
                                                                     webtransport::quic_endpoint_factory(quic_options),
                                                                     std::move(file_transfers)));
    ServiceParts parts{
        .control_server = ControlServer::create(runtime.get_executor(), shared_config, std::move(control_options)),
        .streaming_servers = std::move(streaming_servers),
        .ipc_task = std::make_shared<IPCTask>(runtime.get_executor(), std::move(launcher)),
        .send_sas = platform::send_sas,
        .report_running = [&host] { host.report_running(); },
        .report_stopped = [&host] { host.report_stopped(); },
    };
    auto stop = std::make_shared<StopSource>(runtime.get_executor());
    std::mutex finished_mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    asio::co_spawn(runtime, service_main(std::move(parts), stop), [&](std::exception_ptr fault) {
        if (fault) std::rethrow_exception(fault);
        // Whatever still runs once the service has stopped ends with the runtime.
        runtime.stop();
        {
            std::lock_guard lock(finished_mutex);
            finished = true;
        }
        finished_changed.notify_all();
        host.wake();
    });

    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

    host.wait_for_stop();
    stop->request_stop();
    // A stop must end the service whatever part of it is stuck: one that does not finish
    // in time is a fault, and ends the process as faults do.
    std::unique_lock lock(finished_mutex);
    if (!finished_changed.wait_for(lock, service_stop_deadline, [&] { return finished; })) {
        panic(fmt::format("The service did not stop within {} s", service_stop_deadline.count()));
    }
}

}  // namespace tarnwick
