#include "service/service_main.h"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "controlserver/control_server_event.h"
#include "core/event_sources.h"
#include "core/join_handle.h"
#include "core/log_throttle.h"
#include "core/logging.h"
#include "core/panic.h"
#include "core/spawn.h"

// g++ 12 reports Asio's coroutine frame allocator and deallocator as mismatched in
// large coroutines (a false positive of that compiler); the pair is Asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Coroutine arguments are always named objects, never temporaries built in the call:
// g++ 12 mishandles the lifetime of non-trivial temporaries inside a co_await expression.

namespace tarnwick {
namespace asio = boost::asio;
namespace {

auto log() { return logging::logger("tarnwick::service"); }

using ControlEventChannel = BoundedChannel<ControlServerEvent>;

// One event taken from one of the loop's sources.
using LoopEvent = std::variant<ControlServerEvent, RemoteDesktopServerEvent, CaptureTaskEvent>;

bool settings_differ(const EncoderSettings& a, const EncoderSettings& b) {
    // The codec has a single value, so only these can differ.
    return a.max_bitrate != b.max_bitrate || a.color_space != b.color_space || a.preset != b.preset;
}

// A start request's negotiation, run beside the loop so that video and events go on.
// Every task holds a share of this; the channel closes once the orchestrator's share and
// every task's are gone, which is what shutdown waits for.
struct StartTasks {
    explicit StartTasks(const asio::any_io_executor& executor)
        : finished(std::make_shared<BoundedChannel<bool>>(executor, 1)) {}
    StartTasks(const StartTasks&) = delete;
    StartTasks& operator=(const StartTasks&) = delete;
    ~StartTasks() { finished->close(); }
    std::shared_ptr<BoundedChannel<bool>> finished;
};

// Offers the request to the servers that serve its protocol, in list order; the first
// that prepares a connection answers, else the caller learns every server's reason.
asio::awaitable<void> negotiate_start(std::vector<std::shared_ptr<RemoteDesktopServer>> servers,
                                      std::uint64_t client_id, StartConnectionRequest start,
                                      std::shared_ptr<LogThrottle> refusal_log, std::shared_ptr<StartTasks> share) {
    std::string refusals;
    for (auto& server : servers) {
        auto reply = co_await server->add_peer(client_id, start.request);
        if (reply) {
            // A caller that gave up is not waiting any more; the id stays consumed.
            start.reply.send(StartConnectionReply{std::move(*reply)});
            co_return;
        }
        refusals += (refusals.empty() ? "" : "; ") + reply.error().to_string();
    }
    // Anyone holding a management certificate can cause this as often as they like.
    const auto now = LogThrottle::Clock::now();
    if (refusal_log->admit("refused", now)) log()->warn("Refused a start request: {}", refusals);
    for (const auto& held : refusal_log->take_held_back(now)) {
        log()->warn("Refused a start request ({} more times)", held.count);
    }
    start.reply.send(StartConnectionReply{HttpStatus{400, refusals}});
    share.reset();
}

class Orchestrator {
public:
    Orchestrator(ServiceParts& parts, const asio::any_io_executor& executor)
        : parts_(parts), executor_(executor), start_tasks_(std::make_shared<StartTasks>(executor)) {}

    asio::awaitable<void> handle(LoopEvent event) {
        if (auto* control = std::get_if<ControlServerEvent>(&event)) {
            co_await handle_control_server_event(std::move(control->start));
        } else if (auto* server = std::get_if<RemoteDesktopServerEvent>(&event)) {
            handle_remote_desktop_event(std::move(*server));
        } else {
            co_await route_capture_event(std::move(std::get<CaptureTaskEvent>(event)));
        }
    }

    // Returns once every start request's negotiation has ended.
    asio::awaitable<void> wait_for_start_tasks() {
        auto finished = start_tasks_->finished;
        start_tasks_.reset();
        co_await finished->receive();
    }

private:
    asio::awaitable<void> handle_control_server_event(StartConnectionRequest start) {
        const EncoderSettings& wanted = start.request.settings.encoder_settings;
        if (settings_differ(*parts_.ipc_task->encoder_settings(), wanted)) {
            parts_.ipc_task->set_encoder_settings(wanted);
            for (auto& server : parts_.streaming_servers) co_await server->handle_encoder_settings_changed(wanted);
        }
        std::vector<std::shared_ptr<RemoteDesktopServer>> serving;
        for (auto& server : parts_.streaming_servers) {
            if (server->serves(start.request)) serving.push_back(server);
        }
        if (serving.empty()) {
            std::string reason = "No streaming server serves " + protocol_name(start.request) + " requests";
            if (refusal_log_->admit("unserved", LogThrottle::Clock::now())) {
                log()->warn("Refused a start request: {}", reason);
            }
            start.reply.send(StartConnectionReply{HttpStatus{400, std::move(reason)}});
            co_return;
        }
        // Served requests take an id whatever their outcome: a negotiation still under
        // way must never share its id with a later one.
        const std::uint64_t client_id = next_client_id_++;
        asio::co_spawn(executor_,
                       negotiate_start(std::move(serving), client_id, std::move(start), refusal_log_, start_tasks_),
                       rethrow_fault);
    }

    static std::string protocol_name(const ConnectionRequest& request) {
        return std::holds_alternative<ConnectionRequestProtocol::WebRTC>(request.protocol.value) ? "WebRTC"
                                                                                                : "WebTransport";
    }

    void handle_remote_desktop_event(RemoteDesktopServerEvent event) {
        const std::size_t sessions_before = sessions_.size();
        if (auto* connected = std::get_if<RemoteDesktopServerEvent::ClientConnected>(&event.value)) {
            log()->info("Got ClientConnected from remote desktop server (id: {})", connected->session.id);
            sessions_.push_back(connected->session);
            parts_.ipc_task->set_session_list(sessions_);
            if (sessions_.size() == 1) {
                PipeControlMessage start_capture{PipeControlMessage::StartCapture{}};
                parts_.ipc_task->send_ipc_message(std::move(start_capture));
            } else {
                // The running encoder must give the newcomer a picture to start from.
                PipeControlMessage key_frame{PipeControlMessage::RequestKeyFrame{}};
                parts_.ipc_task->send_ipc_message(std::move(key_frame));
            }
        } else if (auto* disconnected = std::get_if<RemoteDesktopServerEvent::ClientDisconnected>(&event.value)) {
            const auto id = disconnected->client_id;
            std::erase_if(sessions_, [id](const Session& s) { return s.id == id; });
            log()->info("Got ClientDisconnected from remote desktop server (id: {})", id);
            parts_.ipc_task->set_session_list(sessions_);
            if (sessions_.empty()) {
                PipeControlMessage stop_capture{PipeControlMessage::StopCapture{}};
                parts_.ipc_task->send_ipc_message(std::move(stop_capture));
            }
        } else if (auto* wanted = std::get_if<RemoteDesktopServerEvent::KeyFrameRequested>(&event.value)) {
            // Only a listed session's capture is running to ask.
            const auto id = wanted->client_id;
            if (std::ranges::any_of(sessions_, [id](const Session& s) { return s.id == id; })) {
                PipeControlMessage key_frame{PipeControlMessage::RequestKeyFrame{}};
                parts_.ipc_task->send_ipc_message(std::move(key_frame));
            }
        } else {
            auto& received = std::get<RemoteDesktopServerEvent::ClientEventReceived>(event.value);
            if (std::holds_alternative<ClientEvent::CtrlAltDel>(received.event.value)) {
                // Only the service may simulate the secure attention sequence; where the
                // system has none, the keys go to the desktop like any input.
                log()->info("Sending Ctrl-Alt-Del");
                if (!parts_.send_sas()) parts_.ipc_task->send_client_event(received.client_id, std::move(received.event));
            } else {
                parts_.ipc_task->send_client_event(received.client_id, std::move(received.event));
            }
        }
        if (sessions_.size() != sessions_before) parts_.control_server->set_sessions(sessions_);
    }

    asio::awaitable<void> route_capture_event(CaptureTaskEvent event) {
        if (auto* close = std::get_if<CaptureTaskEvent::CloseSession>(&event.value)) {
            for (auto& server : parts_.streaming_servers) co_await server->disconnect_peer(close->client_id);
            co_return;
        }
        auto& desktop = std::get<CaptureTaskEvent::RelayedDesktopEvent>(event.value);
        // One shared event for every server and client: video frames are large.
        auto shared = std::make_shared<const DesktopEvent>(std::move(desktop.event));
        for (auto& server : parts_.streaming_servers) co_await server->send_desktop_event(desktop.client_id, shared);
    }

    ServiceParts& parts_;
    asio::any_io_executor executor_;
    std::shared_ptr<LogThrottle> refusal_log_ = std::make_shared<LogThrottle>(std::chrono::seconds(10));
    std::shared_ptr<StartTasks> start_tasks_;
    std::vector<Session> sessions_;
    std::uint64_t next_client_id_ = 0;
};

// The loop's sources, each read by a long-lived task (EventSources). An empty item ends
// the loop: stop requested, or a queue closed.
using LoopItem = std::optional<LoopEvent>;
using LoopSources = EventSources<LoopItem>;

template <typename T>
asio::awaitable<void> forward(std::shared_ptr<BoundedChannel<T>> from, LoopSources::Emit emit) {
    for (;;) {
        auto value = co_await from->receive();
        // Closed (or cancelled at the loop's end, when nothing is taken any more).
        if (!value) {
            LoopItem end;
            co_await emit(std::move(end));
            co_return;
        }
        LoopItem item(LoopEvent(std::move(*value)));
        const bool taken = co_await emit(std::move(item));
        if (!taken) co_return;
    }
}

asio::awaitable<void> forward_stop(std::shared_ptr<StopSource> stop, LoopSources::Emit emit) {
    co_await stop->async_wait(asio::as_tuple(asio::use_awaitable));
    LoopItem end;
    co_await emit(std::move(end));
}

// The control API is the service's reason to exist: failing to serve it is fatal.
asio::awaitable<void> run_control_server(std::shared_ptr<ControlApi> control,
                                         std::shared_ptr<ControlEventChannel> events) {
    auto served = co_await control->start(std::move(events));
    if (!served) panic(served.error().context("Control server failed").to_string());
}

}  // namespace

asio::awaitable<void> service_main(ServiceParts parts, std::shared_ptr<StopSource> stop) {
    const auto executor = co_await asio::this_coro::executor;

    std::vector<JoinHandle> tasks;
    auto server_events = std::make_shared<ServerEventChannel>(executor, service_event_capacity);
    for (auto& server : parts.streaming_servers) tasks.push_back(JoinHandle::spawn(executor, server->start(server_events)));

    auto capture_events = co_await parts.ipc_task->start();

    auto control_events = std::make_shared<ControlEventChannel>(executor, service_event_capacity);
    tasks.push_back(JoinHandle::spawn(executor, run_control_server(parts.control_server, control_events)));

    parts.report_running();

    Orchestrator orchestrator(parts, executor);
    LoopSources sources(executor);
    sources.start([control_events](LoopSources::Emit emit) { return forward(control_events, std::move(emit)); });
    sources.start([server_events](LoopSources::Emit emit) { return forward(server_events, std::move(emit)); });
    sources.start([capture_events](LoopSources::Emit emit) { return forward(capture_events, std::move(emit)); });
    sources.start([stop](LoopSources::Emit emit) { return forward_stop(stop, std::move(emit)); });
    for (;;) {
        auto item = co_await sources.next();
        if (!item || !*item) break;
        co_await orchestrator.handle(std::move(**item));
    }
    co_await sources.stop();

    parts.control_server->stop();
    log()->info("Stopping remote desktop servers");
    for (auto& server : parts.streaming_servers) co_await server->stop();
    co_await orchestrator.wait_for_start_tasks();
    log()->info("Stopping IPC task");
    parts.ipc_task->stop();
    log()->info("Service stopping, waiting for tasks to finish");
    for (auto& task : tasks) co_await task.join();
    log()->info("Service stopped");
    parts.report_stopped();
}

}  // namespace tarnwick
