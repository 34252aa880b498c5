#include "ipc/ipc_task.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/logging.h"
#include "core/spawn.h"
#include "ipc/pipe_io.h"

// g++ 12 reports Asio's coroutine frame allocator and deallocator as mismatched in
// large coroutines (a false positive of that compiler); the pair is Asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnwick {
namespace asio = boost::asio;
namespace {

auto log() { return logging::logger("tarnwick::ipctask"); }

// What wakes the pipe task's control loop. Every wake also makes it look at what the
// orchestrator wants, so the orchestrator's own wake carries nothing and may be merged.
struct WantedChanged {};
struct ConnectionEnded {
    std::uint64_t connection;
};
struct RetryDue {
    std::uint64_t retry;
};
struct EventsClosed {};
using Wake = std::variant<WantedChanged, ConnectionEnded, RetryDue, EventsClosed>;
using WakeChannel = BoundedChannel<Wake>;

// Room for the orchestrator's wake and the one reader and one timer that may be
// running for the control loop at any time, with margin.
constexpr std::size_t wake_capacity = 8;

}  // namespace

class IPCTask::Control {
public:
    explicit Control(asio::any_io_executor executor) : wakes(std::move(executor), wake_capacity) {}

    void change(bool capture) {
        {
            std::lock_guard lock(mutex_);
            if (!capture) ++wanted_.stops;
            wanted_.capture = capture;
        }
        // A full queue will wake the loop anyway, and every wake reads `wanted`.
        Wake wake{WantedChanged{}};
        wakes.try_send(wake);
    }
    Wanted wanted() const {
        std::lock_guard lock(mutex_);
        return wanted_;
    }

    WakeChannel wakes;

private:
    mutable std::mutex mutex_;
    Wanted wanted_;
};

namespace {

// One connected capture process: its pipe, and the deadline of the write in progress.
struct Connection {
    Connection(platform::LaunchedCapture launched, std::uint64_t id, std::uint64_t generation,
               const asio::strand<asio::any_io_executor>& strand)
        : stream(std::move(launched.pipe)), process(std::move(launched.process)), id(id), generation(generation),
          since(std::chrono::steady_clock::now()), deadline(strand) {}

    platform::PipeStream stream;
    std::unique_ptr<platform::CaptureProcess> process;
    const std::uint64_t id;
    const std::uint64_t generation;  // of the outbox
    const std::chrono::steady_clock::time_point since;
    asio::steady_timer deadline;
};

// Runs on one strand: the control loop, and for the connected process a reader that
// relays its events and a writer that drains the outbox into its pipe. Only the control
// loop changes what is connected; the reader and writer end with their connection.
class PipeTask : public std::enable_shared_from_this<PipeTask> {
public:
    PipeTask(asio::strand<asio::any_io_executor> strand, std::shared_ptr<platform::CaptureProcessLauncher> launcher,
             RelaunchPolicy policy, std::shared_ptr<CaptureOutbox> outbox, std::shared_ptr<IPCTask::Control> control,
             std::shared_ptr<CaptureEventChannel> events)
        : strand_(std::move(strand)), launcher_(std::move(launcher)), policy_(policy), outbox_(std::move(outbox)),
          control_(std::move(control)), events_(std::move(events)), retry_timer_(strand_) {}

    asio::awaitable<void> run() {
        for (;;) {
            auto wake = co_await control_->wakes.receive();
            if (!wake || std::holds_alternative<EventsClosed>(*wake)) break;
            if (auto* ended = std::get_if<ConnectionEnded>(&*wake)) {
                if (connection_ && connection_->id == ended->connection) connection_ended();
            } else if (auto* due = std::get_if<RetryDue>(&*wake)) {
                if (due->retry == retries_) retry_pending_ = false;
            }
            const auto wanted = control_->wanted();
            if (wanted.stops != stops_seen_) {
                stops_seen_ = wanted.stops;
                // Closing our end is what ends the capture process.
                close_connection();
                cancel_retry();
                failures_ = 0;
            }
            if (wanted.capture && !connection_ && !retry_pending_) co_await launch();
        }
        close_connection();
        cancel_retry();
    }

private:
    void close_connection() {
        if (!connection_) return;
        outbox_->detach();
        boost::system::error_code ignored;
        connection_->stream.close(ignored);
        connection_->deadline.cancel();
        connection_.reset();
    }

    void connection_ended() {
        const auto lasted = std::chrono::steady_clock::now() - connection_->since;
        close_connection();
        log()->info("Capture process disconnected");
        if (!control_->wanted().capture) return;
        if (lasted >= policy_.stable_after) {
            failures_ = 0;
        } else {
            schedule_retry();
        }
    }

    void cancel_retry() {
        retry_pending_ = false;
        ++retries_;
        retry_timer_.cancel();
    }

    void schedule_retry() {
        ++failures_;
        auto delay = policy_.first_retry;
        for (unsigned i = 1; i < failures_ && delay < policy_.last_retry; ++i) delay *= 2;
        delay = std::min(delay, policy_.last_retry);
        log()->info("Starting a capture process again in {} ms", delay.count());
        retry_timer_.expires_after(delay);
        retry_pending_ = true;
        retry_timer_.async_wait([self = shared_from_this(), retry = ++retries_](boost::system::error_code ec) {
            Wake wake{RetryDue{retry}};
            if (!ec) self->control_->wakes.try_send(wake);
        });
    }

    asio::awaitable<void> launch() {
        auto launched = co_await launcher_->launch();
        if (!launched) {
            log()->error("Failed to start capture process: {}", launched.error().to_string());
            schedule_retry();
            co_return;
        }
        const auto generation = outbox_->attach();
        connection_ = std::make_shared<Connection>(std::move(*launched), ++connections_, generation, strand_);
        asio::co_spawn(strand_, read_events(shared_from_this(), connection_), rethrow_fault);
        asio::co_spawn(strand_, write_messages(shared_from_this(), connection_), rethrow_fault);
    }

    // Relays the process's events until its pipe ends. Waiting for room in the
    // orchestrator's queue is safe: the orchestrator never waits for this task.
    static asio::awaitable<void> read_events(std::shared_ptr<PipeTask> self, std::shared_ptr<Connection> connection) {
        ipc::CaptureFrameReader<ipc::StreamRef<platform::PipeStream>> reader{ipc::StreamRef(connection->stream)};
        for (;;) {
            auto event = co_await ipc::read_pipe_event<CaptureTaskEvent>(
                reader, [](const Error& error) { log()->info("Failed to parse IPC event {}", error.to_string()); });
            if (!event) break;
            if (!*event) continue;
            if (!co_await self->events_->send(std::move(**event))) {
                Wake closed{EventsClosed{}};
                co_await self->control_->wakes.send(std::move(closed));
                co_return;
            }
        }
        Wake ended{ConnectionEnded{connection->id}};
        co_await self->control_->wakes.send(std::move(ended));
    }

    // Writes what the outbox holds for this process, each batch in one write. A write
    // that does not finish by the deadline means the process has stopped reading: its
    // pipe is closed, which ends the reader and so the connection.
    static asio::awaitable<void> write_messages(std::shared_ptr<PipeTask> self, std::shared_ptr<Connection> connection) {
        for (;;) {
            auto messages = co_await self->outbox_->take(connection->generation);
            if (messages.empty()) co_return;
            std::vector<std::uint8_t> batch;
            for (const auto& message : messages) {
                const auto body = to_cbor_bytes(message);
                // The capture process could not read it: it would end, and every
                // session's picture with it.
                if (body.size() > max_message_size) {
                    log()->warn("Refused to forward a message of {} octets to the capture process (at most {})",
                                body.size(), max_message_size);
                    continue;
                }
                const auto prefix = length_prefix_le(body.size());
                batch.insert(batch.end(), prefix.begin(), prefix.end());
                batch.insert(batch.end(), body.begin(), body.end());
            }
            if (batch.empty()) continue;
            connection->deadline.expires_after(self->policy_.write_deadline);
            connection->deadline.async_wait([connection, deadline = self->policy_.write_deadline](
                                                boost::system::error_code ec) {
                if (ec) return;
                log()->warn("The capture process has not read for {} ms; replacing it", deadline.count());
                // A process that does not read may not end by itself when its pipe closes.
                if (connection->process) connection->process->terminate();
                boost::system::error_code ignored;
                connection->stream.close(ignored);
            });
            auto [failed, written] = co_await asio::async_write(connection->stream, asio::buffer(batch),
                                                                asio::as_tuple(asio::use_awaitable));
            connection->deadline.cancel();
            // The reader notices a broken pipe and ends the connection.
            if (failed) co_return;
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<platform::CaptureProcessLauncher> launcher_;
    RelaunchPolicy policy_;
    std::shared_ptr<CaptureOutbox> outbox_;
    std::shared_ptr<IPCTask::Control> control_;
    std::shared_ptr<CaptureEventChannel> events_;
    std::shared_ptr<Connection> connection_;
    std::uint64_t connections_ = 0;
    std::uint64_t stops_seen_ = 0;
    bool retry_pending_ = false;
    std::uint64_t retries_ = 0;
    unsigned failures_ = 0;
    asio::steady_timer retry_timer_;
};

asio::awaitable<void> run_pipe_task(std::shared_ptr<PipeTask> task) { co_await task->run(); }

}  // namespace

IPCTask::IPCTask(asio::any_io_executor executor, std::shared_ptr<platform::CaptureProcessLauncher> launcher,
                 RelaunchPolicy policy)
    : executor_(executor), launcher_(std::move(launcher)), policy_(policy),
      outbox_(std::make_shared<CaptureOutbox>(executor)) {}

IPCTask::~IPCTask() { stop(); }

asio::awaitable<std::shared_ptr<CaptureEventChannel>> IPCTask::start() {
    auto events = std::make_shared<CaptureEventChannel>(executor_, capture_event_capacity);
    stop();
    control_ = std::make_shared<Control>(executor_);
    auto strand = asio::make_strand(executor_);
    auto task = std::make_shared<PipeTask>(strand, launcher_, policy_, outbox_, control_, events);
    asio::co_spawn(strand, run_pipe_task(std::move(task)), rethrow_fault);
    co_return events;
}

void IPCTask::send_ipc_message(PipeControlMessage message) {
    if (!control_) return;
    if (std::holds_alternative<PipeControlMessage::StartCapture>(message.value)) {
        control_->change(true);
    } else if (std::holds_alternative<PipeControlMessage::StopCapture>(message.value)) {
        control_->change(false);
    } else {
        outbox_->push(ServiceEvent{ServiceEvent::RequestKeyFrame{}});
    }
}

void IPCTask::set_session_list(std::vector<Session> sessions) { outbox_->set_session_list(std::move(sessions)); }

void IPCTask::send_client_event(std::uint64_t client_id, ClientEvent event) {
    outbox_->push(ServiceEvent{ServiceEvent::RelayedClientEvent{client_id, std::move(event)}});
}

void IPCTask::set_encoder_settings(EncoderSettings settings) { outbox_->set_encoder_settings(std::move(settings)); }

void IPCTask::stop() {
    // The pipe task ends once it has taken what is queued, closing the pipe.
    if (control_) control_->wakes.close();
}

}  // namespace tarnwick
