#include "ipc/ipc_task.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fair_race.h"
#include "core/logging.h"
#include "core/spawn.h"
#include "ipc/pipe_io.h"

namespace tarnwick {
namespace asio = boost::asio;
namespace {

auto log() { return logging::logger("tarnwick::ipctask"); }

bool was_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// One connected capture process.
struct Connection {
    explicit Connection(platform::PipeStream connected)
        : stream(std::make_unique<platform::PipeStream>(std::move(connected))), reader(ipc::StreamRef(*stream)),
          since(std::chrono::steady_clock::now()) {}

    std::unique_ptr<platform::PipeStream> stream;
    ipc::CaptureFrameReader<ipc::StreamRef<platform::PipeStream>> reader;
    std::chrono::steady_clock::time_point since;
};

// What one source of the pipe task's loop gave in a turn.
struct RequestTaken {
    bool cancelled = false;
    std::optional<IPCTask::Request> request;  // none (not cancelled): the queue is closed
};
struct FrameTaken {
    bool cancelled = false;
    Result<std::optional<CaptureTaskEvent>> event;  // an error: the connection is over
};
struct RetryDue {
    bool cancelled = false;
};
using Step = std::variant<std::monostate, RequestTaken, FrameTaken, RetryDue>;

asio::awaitable<Step> take_request(std::shared_ptr<IPCTask::RequestChannel> requests) {
    auto [ec, request] = co_await requests->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return Step(RequestTaken{static_cast<bool>(ec), std::move(request)});
}

asio::awaitable<Step> take_frame(Connection& connection) {
    auto event = co_await ipc::read_pipe_event<CaptureTaskEvent>(
        connection.reader, [](const Error& error) { log()->info("Failed to parse IPC event {}", error.to_string()); });
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = !event && was_cancelled(state);
    co_return Step(FrameTaken{cancelled, std::move(event)});
}

asio::awaitable<Step> wait_retry(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Step(RetryDue{static_cast<bool>(ec)});
}

class PipeTask {
public:
    PipeTask(asio::any_io_executor executor, std::shared_ptr<platform::CaptureProcessLauncher> launcher,
             RelaunchPolicy policy, std::shared_ptr<IPCTask::State> state,
             std::shared_ptr<IPCTask::RequestChannel> requests, std::shared_ptr<CaptureEventChannel> events)
        : launcher_(std::move(launcher)), policy_(policy), state_(std::move(state)), requests_(std::move(requests)),
          events_(std::move(events)), retry_timer_(executor), race_(executor) {}

    asio::awaitable<void> run() {
        for (;;) {
            std::vector<asio::awaitable<Step>> sources;
            sources.push_back(take_request(requests_));
            if (connection_) sources.push_back(take_frame(*connection_));
            if (wanted_ && !connection_ && retry_pending_) sources.push_back(wait_retry(retry_timer_));
            auto steps = co_await race_.first_of(std::move(sources));
            for (auto& step : steps) {
                const bool go_on = co_await handle(std::move(step));
                if (!go_on) co_return;
            }
            if (wanted_ && !connection_ && !retry_pending_) co_await launch();
        }
    }

private:
    // False when the task must end.
    asio::awaitable<bool> handle(Step step) {
        if (auto* taken = std::get_if<RequestTaken>(&step)) {
            if (taken->cancelled) co_return true;
            if (!taken->request) co_return false;
            co_await handle_request(std::move(*taken->request));
        } else if (auto* frame = std::get_if<FrameTaken>(&step)) {
            if (frame->cancelled) co_return true;
            if (!frame->event) {
                // A stop request of the same turn may have closed it already.
                if (connection_) connection_ended();
            } else if (*frame->event) {
                auto event = std::move(**frame->event);
                const bool delivered = co_await events_->send(std::move(event));
                if (!delivered) co_return false;
            }
        } else if (auto* retry = std::get_if<RetryDue>(&step)) {
            if (!retry->cancelled) retry_pending_ = false;
        }
        co_return true;
    }

    asio::awaitable<void> handle_request(IPCTask::Request request) {
        if (std::holds_alternative<PipeControlMessage::StartCapture>(request)) {
            wanted_ = true;
        } else if (std::holds_alternative<PipeControlMessage::StopCapture>(request)) {
            // Closing our end is what ends the capture process.
            connection_.reset();
            wanted_ = false;
            retry_pending_ = false;
            retry_timer_.cancel();
            failures_ = 0;
        } else if (connection_) {
            auto body = to_cbor_bytes(std::get<ServiceEvent>(request));
            // The capture process could not read it: it would end, and every session's
            // picture with it.
            if (body.size() > max_message_size) {
                log()->warn("Refused to forward a message of {} octets to the capture process (at most {})",
                            body.size(), max_message_size);
                co_return;
            }
            co_await ipc::send_ipc_data(*connection_->stream, body);
        }
    }

    void connection_ended() {
        const auto lasted = std::chrono::steady_clock::now() - connection_->since;
        connection_.reset();
        log()->info("Capture process disconnected");
        if (!wanted_) return;
        if (lasted >= policy_.stable_after) {
            failures_ = 0;
        } else {
            schedule_retry();
        }
    }

    void schedule_retry() {
        ++failures_;
        auto delay = policy_.first_retry;
        for (unsigned i = 1; i < failures_ && delay < policy_.last_retry; ++i) delay *= 2;
        delay = std::min(delay, policy_.last_retry);
        log()->info("Starting a capture process again in {} ms", delay.count());
        retry_timer_.expires_after(delay);
        retry_pending_ = true;
    }

    asio::awaitable<void> launch() {
        auto launched = co_await launcher_->launch();
        if (!launched) {
            log()->error("Failed to start capture process: {}", launched.error().to_string());
            schedule_retry();
            co_return;
        }
        connection_.emplace(std::move(*launched));
        // A new capture process starts from the current settings and session list.
        const auto settings = state_->encoder_settings.load();
        const ServiceEvent settings_event{ServiceEvent::EncoderSettingsUpdate{*settings}};
        const auto settings_body = to_cbor_bytes(settings_event);
        co_await ipc::send_ipc_data(*connection_->stream, settings_body);
        const auto sessions = state_->sessions.load();
        const ServiceEvent sessions_event{ServiceEvent::SessionList{*sessions}};
        const auto sessions_body = to_cbor_bytes(sessions_event);
        co_await ipc::send_ipc_data(*connection_->stream, sessions_body);
    }

    std::shared_ptr<platform::CaptureProcessLauncher> launcher_;
    RelaunchPolicy policy_;
    std::shared_ptr<IPCTask::State> state_;
    std::shared_ptr<IPCTask::RequestChannel> requests_;
    std::shared_ptr<CaptureEventChannel> events_;
    std::optional<Connection> connection_;
    bool wanted_ = false;
    bool retry_pending_ = false;
    unsigned failures_ = 0;
    asio::steady_timer retry_timer_;
    FairRace race_;
};

asio::awaitable<void> run_pipe_task(std::shared_ptr<PipeTask> task) { co_await task->run(); }

}  // namespace

IPCTask::IPCTask(asio::any_io_executor executor, std::shared_ptr<platform::CaptureProcessLauncher> launcher,
                 RelaunchPolicy policy)
    : executor_(executor), launcher_(std::move(launcher)), policy_(policy), sender_lock_(executor, 1) {}

IPCTask::~IPCTask() {
    // Every sender of the requests is gone: the pipe task ends, closing the pipe.
    if (requests_) requests_->close();
}

asio::awaitable<std::shared_ptr<CaptureEventChannel>> IPCTask::start() {
    auto events = std::make_shared<CaptureEventChannel>(executor_, capture_event_capacity);
    auto requests = std::make_shared<RequestChannel>(executor_, pipe_request_capacity);
    co_await sender_lock_.send(std::monostate{});
    if (requests_) requests_->close();
    requests_ = requests;
    capture_events_ = events;
    sender_lock_.try_receive();
    auto task = std::make_shared<PipeTask>(executor_, launcher_, policy_, state_, std::move(requests), events);
    asio::co_spawn(executor_, run_pipe_task(std::move(task)), rethrow_fault);
    co_return events;
}

asio::awaitable<void> IPCTask::hand_over(Request request) {
    co_await sender_lock_.send(std::monostate{});
    // Released however this ends, also when the runtime drops the waiting coroutine.
    struct Unlock {
        BoundedChannel<std::monostate>& lock;
        ~Unlock() { lock.try_receive(); }
    } unlock{sender_lock_};
    if (requests_) co_await requests_->send(std::move(request));
}

asio::awaitable<void> IPCTask::send_ipc_message(PipeControlMessage message) {
    Request request;
    if (std::holds_alternative<PipeControlMessage::StartCapture>(message.value)) {
        request = PipeControlMessage::StartCapture{};
    } else if (std::holds_alternative<PipeControlMessage::StopCapture>(message.value)) {
        request = PipeControlMessage::StopCapture{};
    } else {
        request = ServiceEvent{ServiceEvent::RequestKeyFrame{}};
    }
    co_await hand_over(std::move(request));
}

asio::awaitable<void> IPCTask::set_session_list(std::vector<Session> sessions) {
    state_->sessions.store(sessions);
    Request request{ServiceEvent{ServiceEvent::SessionList{std::move(sessions)}}};
    co_await hand_over(std::move(request));
}

asio::awaitable<void> IPCTask::send_client_event(std::uint64_t client_id, ClientEvent event) {
    Request request{ServiceEvent{ServiceEvent::RelayedClientEvent{client_id, std::move(event)}}};
    co_await hand_over(std::move(request));
}

asio::awaitable<void> IPCTask::set_encoder_settings(EncoderSettings settings) {
    state_->encoder_settings.store(settings);
    Request request{ServiceEvent{ServiceEvent::EncoderSettingsUpdate{std::move(settings)}}};
    co_await hand_over(std::move(request));
}

asio::awaitable<void> IPCTask::stop() {
    co_await sender_lock_.send(std::monostate{});
    sender_lock_.try_receive();
}

}  // namespace tarnwick
