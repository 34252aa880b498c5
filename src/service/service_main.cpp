#include "service/service_main.h"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "controlserver/control_server_event.h"
#include "core/fair_race.h"
#include "core/join_handle.h"
#include "core/log_throttle.h"
#include "core/logging.h"
#include "core/panic.h"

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

class Orchestrator {
public:
    explicit Orchestrator(ServiceParts& parts) : parts_(parts) {}

    asio::awaitable<void> handle(LoopEvent event) {
        if (auto* control = std::get_if<ControlServerEvent>(&event)) {
            co_await handle_control_server_event(control->start);
        } else if (auto* server = std::get_if<RemoteDesktopServerEvent>(&event)) {
            handle_remote_desktop_event(std::move(*server));
        } else {
            co_await route_capture_event(std::move(std::get<CaptureTaskEvent>(event)));
        }
    }

private:
    asio::awaitable<void> handle_control_server_event(StartConnectionRequest& start) {
        const EncoderSettings& wanted = start.request.settings.encoder_settings;
        if (settings_differ(*parts_.ipc_task->encoder_settings(), wanted)) {
            parts_.ipc_task->set_encoder_settings(wanted);
            for (auto& server : parts_.streaming_servers) co_await server->handle_encoder_settings_changed(wanted);
        }
        std::string refusals;
        for (auto& server : parts_.streaming_servers) {
            auto reply = co_await server->add_peer(next_client_id_, start.request);
            if (!reply) {
                // Not this server's protocol, or it could not serve it; the next may take it.
                refusals += (refusals.empty() ? "" : "; ") + reply.error().to_string();
                continue;
            }
            ++next_client_id_;
            // A caller that gave up is not waiting any more; the id stays consumed.
            start.reply.send(StartConnectionReply{std::move(*reply)});
            co_return;
        }
        // Anyone holding a management certificate can cause this as often as they like.
        if (refusal_log_.admit("refused", LogThrottle::Clock::now())) log()->warn("Refused a start request: {}", refusals);
        for (const auto& held : refusal_log_.take_held_back(LogThrottle::Clock::now())) {
            log()->warn("Refused a start request ({} more times)", held.count);
        }
        start.reply.send(StartConnectionReply{HttpStatus{400, refusals}});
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
    LogThrottle refusal_log_{std::chrono::seconds(10)};
    std::vector<Session> sessions_;
    std::uint64_t next_client_id_ = 0;
};

// What one of the loop's sources gave in a round: an event, the end of the loop (stop
// requested or a queue closed), or nothing (it lost the race).
struct Taken {
    std::optional<LoopEvent> event;
    bool end = false;
};

template <typename T>
asio::awaitable<Taken> take(std::shared_ptr<BoundedChannel<T>> queue) {
    auto [ec, value] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    Taken taken;
    if (ec) co_return taken;
    if (value) {
        taken.event.emplace(std::move(*value));
    } else {
        taken.end = true;
    }
    co_return taken;
}

asio::awaitable<Taken> take_stop(std::shared_ptr<StopSource> stop) {
    auto [ec] = co_await stop->async_wait(asio::as_tuple(asio::use_awaitable));
    Taken taken;
    taken.end = !ec;
    co_return taken;
}

// The loop's sources, raced afresh each round (fairly: see FairRace).
class EventSources {
public:
    EventSources(const asio::any_io_executor& executor, std::shared_ptr<ControlEventChannel> control,
                 std::shared_ptr<ServerEventChannel> servers, std::shared_ptr<CaptureEventChannel> capture,
                 std::shared_ptr<StopSource> stop)
        : race_(executor), control_(std::move(control)), servers_(std::move(servers)), capture_(std::move(capture)),
          stop_(std::move(stop)) {}

    // The next events (one, or more that were ready together), or nothing when the loop
    // must end: stop requested or a queue closed.
    asio::awaitable<std::vector<LoopEvent>> next() {
        if (ended_ || stop_->stop_requested()) co_return std::vector<LoopEvent>{};
        std::vector<asio::awaitable<Taken>> sources;
        sources.push_back(take(control_));
        sources.push_back(take(servers_));
        sources.push_back(take(capture_));
        sources.push_back(take_stop(stop_));
        auto taken = co_await race_.first_of(std::move(sources));
        std::vector<LoopEvent> events;
        for (auto& source : taken) {
            if (source.event) events.push_back(std::move(*source.event));
            ended_ = ended_ || source.end;
        }
        co_return events;
    }

private:
    FairRace race_;
    std::shared_ptr<ControlEventChannel> control_;
    std::shared_ptr<ServerEventChannel> servers_;
    std::shared_ptr<CaptureEventChannel> capture_;
    std::shared_ptr<StopSource> stop_;
    bool ended_ = false;
};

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

    Orchestrator orchestrator(parts);
    EventSources sources(executor, control_events, server_events, capture_events, stop);
    for (;;) {
        auto events = co_await sources.next();
        if (events.empty()) break;
        for (auto& event : events) co_await orchestrator.handle(std::move(event));
    }

    parts.control_server->stop();
    log()->info("Stopping remote desktop servers");
    for (auto& server : parts.streaming_servers) co_await server->stop();
    log()->info("Stopping IPC task");
    parts.ipc_task->stop();
    log()->info("Service stopping, waiting for tasks to finish");
    for (auto& task : tasks) co_await task.join();
    log()->info("Service stopped");
    parts.report_stopped();
}

}  // namespace tarnwick
