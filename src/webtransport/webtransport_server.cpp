#include "webtransport/webtransport_server.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fair_race.h"
#include "core/log_throttle.h"
#include "core/logging.h"
#include "core/spawn.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "platform/resources.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "streaming/message_reader.h"

#include <fmt/format.h>

// g++ 12 reports Asio's coroutine frame allocator and deallocator as mismatched in
// large coroutines (a false positive of that compiler); the pair is Asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Coroutine arguments are always named objects, never temporaries built in the call:
// g++ 12 mishandles the lifetime of non-trivial temporaries inside a co_await expression.

namespace tarnwick {
namespace asio = boost::asio;
namespace wt = webtransport;

namespace {

auto log() { return logging::logger("tarnwick::webtransport"); }

constexpr std::size_t token_bytes = 32;
// A sweep that dropped this much gives the freed memory back to the system.
constexpr std::size_t trim_after_sweep_of = 1024 * 1024;
// Session close codes as the browser sees them.
constexpr std::uint32_t close_normal = 0;
constexpr std::uint32_t close_invalid_token = 1000;
// A client that did not authenticate in time is refused like one with a bad token.
constexpr std::uint32_t close_setup_timed_out = close_invalid_token;
// A client too slow to send a control message is dropped like one too slow to receive.
constexpr std::uint32_t close_frame_timed_out = close_normal;
// File transfers are refused with the plain application code until they are served.
constexpr std::uint32_t refused_stream_code = 0;

// Set-up failures that need no token to cause, so a stranger can repeat them at will.
struct StrangerFailure {
    std::string_view cause;
    spdlog::level::level_enum level;
};
constexpr StrangerFailure session_not_accepted{"Failed to accept session", spdlog::level::err};
constexpr StrangerFailure auth_stream_not_accepted{"Failed to accept auth stream", spdlog::level::err};
constexpr StrangerFailure token_unreadable{"Failed to read authentication token", spdlog::level::err};
constexpr StrangerFailure setup_timed_out{"WebTransport session set-up timed out", spdlog::level::warn};
constexpr std::array stranger_failures{session_not_accepted, auth_stream_not_accepted, token_unreadable,
                                       setup_timed_out};

Result<std::string> new_token() {
    std::array<std::uint8_t, token_bytes> random{};
    if (auto filled = crypto::fill_random(random); !filled) {
        return fail("Failed to generate a token: " + filled.error().message());
    }
    return crypto::base64url_encode(random);
}

using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// A client's outgoing messages. Closing it keeps what is queued, so a dropped client
// still gets what was accepted for it before it learns that the queue is closed.
using OutgoingQueue = BoundedChannel<Buffer>;

// Signals between a session task and whoever ends its session.
struct ClientTaskSignals {
    explicit ClientTaskSignals(const asio::any_io_executor& executor) : closing(executor), released(executor) {}
    // Raised by disconnect_peer/stop before they wait: the task stops waiting for room
    // in the service's queue for client events, which the service cannot drain while it
    // is inside those calls.
    StopSource closing;
    // Raised by the task once nothing that remains of it waits on the server's callers
    // (see finish_session).
    StopSource released;
};

struct ClientConnection {
    std::shared_ptr<wt::TransportSession> session;
    std::shared_ptr<OutgoingQueue> queue;
    std::shared_ptr<ClientTaskSignals> signals;
};

// A dropped client's task still writes what was queued for it, which a client that
// stopped reading would hold up for ever; its session is closed if the task has not
// finished within the grace period.
asio::awaitable<void> close_unless_released(ClientConnection connection) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer grace(executor, WebTransportServer::dropped_client_grace);
    auto group = asio::experimental::make_parallel_group(connection.signals->released.async_wait(asio::deferred),
                                                         grace.async_wait(asio::deferred));
    auto results = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(results)[0] == 1) connection.session->close(close_normal, "Client fell behind");
}

struct PendingToken {
    std::uint64_t client_id = 0;
    std::string username;
    PermissionSet permissions;
    std::chrono::steady_clock::time_point issued_at;
};

}  // namespace

struct WebTransportServer::State {
    asio::any_io_executor executor;
    MonotonicClock clock;
    Limits limits;
    std::shared_ptr<WebTransportFileTransferHandler> file_transfers;

    // Never held while waiting: only lookups, inserts, removals and non-blocking offers.
    std::mutex clients_mutex;
    std::map<std::uint64_t, ClientConnection> clients;

    std::mutex tokens_mutex;
    std::unordered_map<std::string, PendingToken> tokens;
    std::size_t token_bytes_held = 0;
    // Ends the periodic token sweep.
    std::shared_ptr<StopSource> stopping;
    LogThrottle stranger_failure_log{WebTransportServer::stranger_failure_log_interval};

    // `detail`, when given, follows the cause after a colon.
    void log_stranger_failure(const StrangerFailure& failure, std::string_view detail = {}) {
        if (!stranger_failure_log.admit(failure.cause, clock())) return;
        if (detail.empty()) {
            log()->log(failure.level, "{}", failure.cause);
        } else {
            log()->log(failure.level, "{}: {}", failure.cause, detail);
        }
    }

    void log_held_back_stranger_failures() {
        for (const auto& held : stranger_failure_log.take_held_back(clock())) {
            const auto known = std::ranges::find(stranger_failures, held.cause, &StrangerFailure::cause);
            const auto level = known == stranger_failures.end() ? spdlog::level::err : known->level;
            log()->log(level, "{} ({} more times)", held.cause, held.count);
        }
    }

    // What an entry holds, counting its strings' heap storage.
    static std::size_t token_cost(const std::string& token, const PendingToken& pending) {
        return sizeof(std::pair<const std::string, PendingToken>) + token.size() + pending.username.size();
    }

    // Returns how many bytes were dropped.
    std::size_t sweep_tokens_locked(std::chrono::steady_clock::time_point now) {
        const std::size_t held_before = token_bytes_held;
        std::erase_if(tokens, [this, now](const auto& entry) {
            if (std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.issued_at) < token_lifetime) {
                return false;
            }
            token_bytes_held -= token_cost(entry.first, entry.second);
            return true;
        });
        // A burst leaves a large bucket array behind, which erasing never shrinks.
        if (tokens.empty()) std::unordered_map<std::string, PendingToken>().swap(tokens);
        return held_before - token_bytes_held;
    }

    Result<void> add_token(std::string token, PendingToken pending) {
        std::lock_guard lock(tokens_mutex);
        // Also swept here, so that a full table takes tokens again as soon as some expired.
        sweep_tokens_locked(pending.issued_at);
        const std::size_t cost = token_cost(token, pending);
        if (tokens.size() >= limits.tokens || token_bytes_held + cost > limits.token_bytes) {
            return fail(fmt::format("Too many pending tokens ({}, {} bytes)", tokens.size(), token_bytes_held));
        }
        if (tokens.try_emplace(std::move(token), std::move(pending)).second) token_bytes_held += cost;
        return {};
    }

    void sweep_tokens() {
        std::size_t count_before = 0;
        std::size_t count_after = 0;
        std::size_t dropped = 0;
        {
            std::lock_guard lock(tokens_mutex);
            count_before = tokens.size();
            dropped = sweep_tokens_locked(clock());
            count_after = tokens.size();
        }
        if (count_after == count_before) return;
        log()->info("Dropped {} expired WebTransport tokens", count_before - count_after);
        // The allocator keeps freed memory for reuse; after a burst, hand it back.
        if (dropped >= trim_after_sweep_of) platform::release_free_memory();
    }

    std::optional<PendingToken> take_token(const std::string& token) {
        std::lock_guard lock(tokens_mutex);
        sweep_tokens_locked(clock());
        auto found = tokens.find(token);
        if (found == tokens.end()) return std::nullopt;
        token_bytes_held -= token_cost(found->first, found->second);
        PendingToken pending = std::move(found->second);
        tokens.erase(found);
        return pending;
    }

    // Offers one shared buffer to every client (or to `only`); a client that cannot take
    // it is dropped, so one stalled client never holds back the others or the capture.
    void offer(const Buffer& entry, std::optional<std::uint64_t> only) {
        std::vector<ClientConnection> dropped;
        {
            std::lock_guard lock(clients_mutex);
            for (auto it = clients.begin(); it != clients.end();) {
                if (only && it->first != *only) {
                    ++it;
                    continue;
                }
                Buffer offered = entry;
                if (it->second.queue->try_send(offered)) {
                    ++it;
                } else {
                    it->second.queue->close();
                    dropped.push_back(std::move(it->second));
                    it = clients.erase(it);
                }
            }
        }
        for (auto& connection : dropped) {
            asio::co_spawn(executor, close_unless_released(std::move(connection)), rethrow_fault);
        }
    }
};

void RefusingFileTransferHandler::handle(wt::FileTransferClient client, PermissionSet, std::uint64_t) {
    std::move(client).refuse(refused_stream_code);
}

namespace {

using State = WebTransportServer::State;

// Drops expired tokens until the server stops, so that tokens nobody presents go away
// without waiting for the next token to be issued or presented; also reports how often
// the throttled failures recurred.
asio::awaitable<void> sweep_tokens_until_stopped(std::shared_ptr<State> state) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!state->stopping->stop_requested()) {
        timer.expires_after(state->limits.token_sweep);
        auto group = asio::experimental::make_parallel_group(state->stopping->async_wait(asio::deferred),
                                                             timer.async_wait(asio::deferred));
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (state->stopping->stop_requested()) break;
        state->sweep_tokens();
        state->log_held_back_stranger_failures();
    }
}

// Everything one session task owns.
struct ClientTaskContext {
    std::shared_ptr<State> state;
    std::uint64_t client_id = 0;
    PermissionSet permissions;
    std::shared_ptr<wt::TransportSession> session;
    wt::BidirectionalStream control;
    std::shared_ptr<OutgoingQueue> queue;
    std::shared_ptr<ClientTaskSignals> signals;
    std::shared_ptr<ServerEventChannel> events;
};

// Sends a client event, waiting for room unless the session is being closed: then the
// event is dropped, since the service asked for this client to go away.
asio::awaitable<void> deliver_client_event(ClientTaskContext& context, RemoteDesktopServerEvent event) {
    if (context.events->try_send(event)) co_return;
    const auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, context.events->send(std::move(event)), asio::deferred),
        context.signals->closing.async_wait(asio::deferred));
    co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The outcome of one round of the session loop.
struct Round {
    bool ended = false;
    std::optional<Error> failure;
};

asio::awaitable<void> handle_control_message(ClientTaskContext& context, const std::vector<std::uint8_t>& message) {
    auto decoded = ClientEvent::from_cbor_bytes(message);
    if (!decoded || !decoded->allowed(context.permissions)) co_return;
    RemoteDesktopServerEvent event{RemoteDesktopServerEvent::ClientEventReceived{std::move(*decoded), context.client_id}};
    co_await deliver_client_event(context, std::move(event));
}

asio::awaitable<Round> write_entry(ClientTaskContext& context, Buffer entry) {
    const auto prefix = length_prefix_le(entry->size());
    auto written = co_await context.control.send->write(std::span<const std::uint8_t>(prefix));
    if (written) {
        const std::span<const std::uint8_t> body(*entry);
        written = co_await context.control.send->write(body);
    }
    if (!written) co_return Round{true, std::move(written.error())};
    co_return Round{};
}

// Removes the client's entry (unless a newer session took its id) and tells the service.
// ClientDisconnected is handed over without waiting when the service's queue has room.
// When it has none, `released` is raised first: disconnect_peer and stop wait only for
// `released`, and the service drains its queue only after they return, so waiting for
// room before raising it could block both sides for ever.
asio::awaitable<void> finish_session(ClientTaskContext& context, const std::optional<Error>& failure) {
    if (failure) {
        log()->info("Client with id {} disconnected with error: {}", context.client_id, failure->to_string());
    } else {
        log()->info("Client with id {} disconnected", context.client_id);
    }
    {
        std::lock_guard lock(context.state->clients_mutex);
        auto found = context.state->clients.find(context.client_id);
        if (found != context.state->clients.end() && found->second.queue == context.queue) {
            context.state->clients.erase(found);
        }
    }
    context.queue->close();
    RemoteDesktopServerEvent disconnected{RemoteDesktopServerEvent::ClientDisconnected{context.client_id}};
    if (!context.events->try_send(disconnected)) {
        context.signals->released.request_stop();
        co_await context.events->send(std::move(disconnected));
    }
    context.signals->released.request_stop();
}

using ControlReader = MessageReader<wt::SharedReceiveStream>;

// One step on the control stream: a frame's length, or the rest of the frame it began.
struct ControlRead {
    bool ended = false;
    std::optional<std::vector<std::uint8_t>> message;
};

// Read a step at a time, so that the session sees a frame begin and can time it.
asio::awaitable<Result<ControlRead>> read_control(ControlReader& reader) {
    if (!reader.frame_under_way()) {
        auto started = co_await reader.read_length();
        if (!started) co_return std::unexpected(std::move(started.error()));
        co_return ControlRead{!*started, std::nullopt};
    }
    auto read = co_await reader.read();
    if (!read) co_return std::unexpected(std::move(read.error()));
    const bool ended = !*read;
    co_return ControlRead{ended, std::move(*read)};
}

// What one wait of a session's round brought; nothing when the wait was abandoned for
// another's result (an abandoned wait loses nothing: the transport keeps unaccepted
// streams and unread bytes, the message reader partial frames, the queue its entries).
struct StreamAccepted {
    Result<wt::BidirectionalStream> stream;
};
struct ControlStep {
    Result<ControlRead> read;
};
struct EntryTaken {
    std::optional<Buffer> entry;  // none: the queue is closed and everything was written
};
struct FrameDue {};
using SessionStep = std::variant<std::monostate, StreamAccepted, ControlStep, EntryTaken, FrameDue>;

// A failure that came with the wait's cancellation is the abandonment, not the source's:
// a source that really failed fails again in the next round.
asio::awaitable<bool> abandoned() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<SessionStep> accept_stream(wt::TransportSession& session) {
    auto stream = co_await session.accept_bidirectional_stream();
    if (!stream && co_await abandoned()) co_return SessionStep{};
    co_return SessionStep{StreamAccepted{std::move(stream)}};
}

asio::awaitable<SessionStep> take_control(ControlReader& reader) {
    auto read = co_await read_control(reader);
    if (!read && co_await abandoned()) co_return SessionStep{};
    co_return SessionStep{ControlStep{std::move(read)}};
}

asio::awaitable<SessionStep> take_entry(OutgoingQueue& queue) {
    auto [ec, entry] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return SessionStep{};
    co_return SessionStep{EntryTaken{std::move(entry)}};
}

asio::awaitable<SessionStep> frame_due(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return SessionStep{};
    co_return SessionStep{FrameDue{}};
}

// One connected client. Each round waits for the first of its sources (FairRace: fairly,
// and whatever else became ready meanwhile is handled too).
asio::awaitable<void> run_session(ClientTaskContext context) {
    const auto executor = co_await asio::this_coro::executor;
    ControlReader reader(wt::SharedReceiveStream(context.control.receive));
    FairRace race(executor);
    // A frame under way must be complete by then; the timer races the other sources.
    std::optional<std::chrono::steady_clock::time_point> frame_deadline;
    asio::steady_timer frame_timer(executor);
    Round round;
    while (!round.ended) {
        if (!reader.frame_under_way()) {
            frame_deadline.reset();
        } else if (!frame_deadline) {
            frame_deadline = std::chrono::steady_clock::now() + context.state->limits.frame;
        }
        frame_timer.expires_at(frame_deadline.value_or(std::chrono::steady_clock::time_point::max()));
        std::vector<asio::awaitable<SessionStep>> sources;
        sources.push_back(accept_stream(*context.session));
        sources.push_back(take_control(reader));
        sources.push_back(take_entry(*context.queue));
        sources.push_back(frame_due(frame_timer));
        auto steps = co_await race.first_of(std::move(sources));
        bool frame_expired = false;
        for (auto& step : steps) {
            if (round.ended) break;
            if (auto* accepted = std::get_if<StreamAccepted>(&step)) {
                if (!accepted->stream) {
                    round = Round{true, std::move(accepted->stream.error())};
                    continue;
                }
                wt::FileTransferClient transfer(std::move(*accepted->stream));
                context.state->file_transfers->handle(std::move(transfer), context.permissions, context.client_id);
            } else if (auto* control = std::get_if<ControlStep>(&step)) {
                auto& read = control->read;
                if (read && read->message) {
                    co_await handle_control_message(context, *read->message);
                } else if (!read || read->ended) {
                    round.ended = true;  // end of the control stream, or a read error
                    if (!read) round.failure = std::move(read.error());
                }
                // Otherwise a frame began: it is timed from the next round on.
            } else if (auto* taken = std::get_if<EntryTaken>(&step)) {
                if (taken->entry) {
                    round = co_await write_entry(context, std::move(*taken->entry));
                } else {
                    round.ended = true;  // closed, and everything queued was written
                }
            } else if (std::holds_alternative<FrameDue>(step)) {
                frame_expired = true;
            }
        }
        // Expired, unless the frame was completed in this very round.
        if (!round.ended && frame_expired && reader.frame_under_way()) {
            log()->warn("Client with id {} did not complete a control message in time", context.client_id);
            context.session->close(close_frame_timed_out, "Control message timed out");
            round = Round{true, Error("control message timed out")};
        }
    }
    co_await finish_session(context, round.failure);
}

asio::awaitable<Result<std::string>> read_token(std::shared_ptr<wt::ReceiveStream> stream) {
    // One byte more than allowed, so that an overlong token shows itself.
    std::vector<std::uint8_t> bytes(WebTransportServer::max_token_size + 1);
    std::size_t received = 0;
    for (;;) {
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(bytes.data() + received, bytes.size() - received),
                                                        asio::as_tuple(asio::use_awaitable));
        received += n;
        if (ec == asio::error::eof) break;
        if (ec) co_return fail(ec.message());
        if (received > WebTransportServer::max_token_size) co_return fail("token too long");
    }
    co_return utf8_lossy(std::span<const std::uint8_t>(bytes.data(), received));
}

// What the set-up learns from a client that proved who it is.
struct Authenticated {
    PendingToken pending;
    wt::BidirectionalStream control;
};

// Why a set-up step gave up. Neither a stranger's failure nor a detail: the session
// was refused, which is not logged.
struct SetUpFailure {
    const StrangerFailure* stranger = nullptr;
    std::string detail;
};

// The set-up's steps that wait on the client. Their failures are logged by the caller,
// which knows whether the deadline abandoned them.
asio::awaitable<std::expected<Authenticated, SetUpFailure>> authenticate(std::shared_ptr<State> state,
                                                                        std::shared_ptr<wt::TransportSession> session) {
    auto auth_stream = co_await session->accept_unidirectional_stream();
    if (!auth_stream) co_return std::unexpected(SetUpFailure{&auth_stream_not_accepted, auth_stream.error().to_string()});
    auto token = co_await read_token(std::move(*auth_stream));
    if (!token) co_return std::unexpected(SetUpFailure{&token_unreadable, {}});

    auto pending = state->take_token(*token);
    if (!pending) {
        session->close(close_invalid_token, "Invalid token");
        co_return std::unexpected(SetUpFailure{});
    }
    session->mark_authenticated();
    log()->info("WebTransport session established");

    auto control = co_await session->accept_bidirectional_stream();
    if (!control) {
        co_return std::unexpected(
            SetUpFailure{nullptr, "Failed to accept bidirectional stream: " + control.error().to_string()});
    }
    co_return Authenticated{std::move(*pending), std::move(*control)};
}

// Runs on a strand of its own: the deadline cancels the client's steps from there.
// `executor` is the server's, for the session's own tasks.
asio::awaitable<void> set_up_session(std::shared_ptr<State> state, std::shared_ptr<wt::TransportSessionRequest> request,
                                     std::shared_ptr<ServerEventChannel> events, asio::any_io_executor executor) {
    auto accepted = co_await request->accept();
    if (!accepted) {
        state->log_stranger_failure(session_not_accepted, accepted.error().to_string());
        co_return;
    }
    std::shared_ptr<wt::TransportSession> session = std::move(*accepted);

    const auto strand = co_await asio::this_coro::executor;
    asio::steady_timer deadline(strand, state->limits.setup);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(strand, authenticate(state, session), asio::deferred), deadline.async_wait(asio::deferred));
    auto results = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t winner = std::get<0>(results)[0];
    auto& authenticate_fault = std::get<1>(results);
    auto& authenticated = std::get<2>(results);
    if (authenticate_fault) std::rethrow_exception(authenticate_fault);
    // A set-up that completed as the deadline passed goes on: the client was in time.
    if (!authenticated) {
        const SetUpFailure& failure = authenticated.error();
        if (winner == 1) {
            state->log_stranger_failure(setup_timed_out);
            session->close(close_setup_timed_out, "Session set-up timed out");
        } else if (failure.stranger) {
            state->log_stranger_failure(*failure.stranger, failure.detail);
        } else if (!failure.detail.empty()) {
            log()->error("{}", failure.detail);
        }
        co_return;
    }
    PendingToken& pending = authenticated->pending;

    auto queue = std::make_shared<OutgoingQueue>(executor, WebTransportServer::outgoing_queue_capacity);
    RemoteDesktopServerEvent connected{RemoteDesktopServerEvent::ClientConnected{Session{pending.client_id, pending.username}}};
    co_await events->send(std::move(connected));

    auto signals = std::make_shared<ClientTaskSignals>(executor);
    // Inserted before the task starts, so that a task ending at once still finds and
    // removes its own entry.
    {
        std::lock_guard lock(state->clients_mutex);
        auto [it, inserted] = state->clients.try_emplace(pending.client_id);
        if (!inserted) it->second.queue->close();
        it->second = ClientConnection{session, queue, signals};
    }
    ClientTaskContext context{state,           pending.client_id, pending.permissions, std::move(session),
                           std::move(authenticated->control), std::move(queue), std::move(signals), std::move(events)};
    // On a strand of its own: the waits its rounds abandon are cancelled from the thread
    // that completed the winner, and cancellation slots must not be used concurrently.
    asio::co_spawn(asio::make_strand(executor), run_session(std::move(context)), rethrow_fault);
}

// Ends one session that was taken out of the client table and waits until its task no
// longer needs the caller.
asio::awaitable<void> close_and_wait(ClientConnection connection, std::string_view reason) {
    connection.queue->close();
    connection.signals->closing.request_stop();
    connection.session->close(close_normal, reason);
    co_await connection.signals->released.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool is_empty_video_frame(const DesktopEvent& event) {
    const auto* frame = std::get_if<DesktopEvent::VideoFrame>(&event.value);
    return frame && frame->data.empty();
}

}  // namespace

WebTransportServer::WebTransportServer(asio::any_io_executor executor, crypto::PrivateKeyDer private_key,
                                       std::uint16_t port, wt::EndpointFactory endpoint_factory,
                                       std::shared_ptr<WebTransportFileTransferHandler> file_transfers,
                                       MonotonicClock clock)
    : WebTransportServer(std::move(executor), std::move(private_key), port, std::move(endpoint_factory),
                         std::move(file_transfers), std::move(clock), Limits{}) {}

WebTransportServer::WebTransportServer(asio::any_io_executor executor, crypto::PrivateKeyDer private_key,
                                       std::uint16_t port, wt::EndpointFactory endpoint_factory,
                                       std::shared_ptr<WebTransportFileTransferHandler> file_transfers,
                                       MonotonicClock clock, Limits limits)
    : executor_(executor), port_(port), endpoint_factory_(std::move(endpoint_factory)),
      certificates_(std::make_shared<RotatingCertResolver>(std::move(private_key))),
      state_(std::make_shared<State>()), shutdown_(executor) {
    state_->executor = executor;
    state_->clock = std::move(clock);
    state_->limits = limits;
    state_->stopping = std::make_shared<StopSource>(executor);
    state_->file_transfers = std::move(file_transfers);
}

WebTransportServer::~WebTransportServer() = default;

namespace {

// The next session request, or nothing once the server shuts down. Runs on the strand
// that the accept task is spawned onto, so that task is under way before it can be
// cancelled.
asio::awaitable<std::optional<Result<std::shared_ptr<wt::TransportSessionRequest>>>> accept_or_shut_down(
    wt::TransportSessionAcceptor& acceptor, StopSource& shutdown) {
    const auto strand = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(shutdown.async_wait(asio::deferred),
                                                         asio::co_spawn(strand, acceptor.accept(), asio::deferred));
    auto results = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t winner = std::get<0>(results)[0];
    auto& accept_fault = std::get<2>(results);
    if (winner == 0 || shutdown.stop_requested()) co_return std::nullopt;
    if (accept_fault) std::rethrow_exception(accept_fault);
    co_return std::move(std::get<3>(results));
}

}  // namespace

asio::awaitable<void> WebTransportServer::start(std::shared_ptr<ServerEventChannel> events) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor), sweep_tokens_until_stopped(state_), rethrow_fault);
    auto endpoint = endpoint_factory_(executor, certificates_, port_);
    if (!endpoint) {
        log()->error("Failed to start WebTransport server: {}", endpoint.error().to_string());
        co_return;
    }
    std::unique_ptr<wt::TransportSessionAcceptor> acceptor = std::move(*endpoint);
    log()->info("WebTransport server listening on {}", acceptor->local_address());

    // The accept task runs on a strand for the same reason as the session tasks, and the
    // race against the shutdown runs on that strand too: a task spawned into a parallel
    // group on another executor may be cancelled before it starts, and Asio then throws
    // out of the task's entry point, past every completion handler.
    const auto accept_strand = asio::make_strand(executor);
    while (!shutdown_.stop_requested()) {
        auto next = co_await asio::co_spawn(accept_strand, accept_or_shut_down(*acceptor, shutdown_),
                                            asio::use_awaitable);
        if (!next) break;
        if (!*next) {
            // A listener that cannot accept would fail again at once: stay idle until stop.
            log()->error("Failed to accept WebTransport session request: {}", next->error().to_string());
            co_await shutdown_.async_wait(asio::as_tuple(asio::use_awaitable));
            break;
        }
        asio::co_spawn(asio::make_strand(executor), set_up_session(state_, std::move(**next), events, executor),
                       rethrow_fault);
    }
    log()->info("WebTransport server stopped");
    acceptor->shutdown(close_normal, "Server shutting down");
}

asio::awaitable<void> WebTransportServer::stop() {
    log()->info("WebTransport server stopping");
    std::map<std::uint64_t, ClientConnection> taken;
    {
        std::lock_guard lock(state_->clients_mutex);
        taken.swap(state_->clients);
    }
    for (auto& [id, connection] : taken) co_await close_and_wait(std::move(connection), "Server shutting down");
    state_->stopping->request_stop();
    shutdown_.request_stop();
}

asio::awaitable<Result<ConnectionReply>> WebTransportServer::add_peer(std::uint64_t client_id,
                                                                    const ConnectionRequest& request) {
    if (!std::holds_alternative<ConnectionRequestProtocol::WebTransport>(request.protocol.value)) {
        co_return fail("Unsupported request for WebTransportServer");
    }
    auto token = new_token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    const ConnectionSettings& settings = request.settings;
    PendingToken pending{client_id, settings.username, settings.permissions, state_->clock()};
    auto added = state_->add_token(*token, std::move(pending));
    if (!added) {
        log()->warn("Refused a WebTransport connection request: {}", added.error().to_string());
        co_return std::unexpected(std::move(added.error()));
    }

    auto certificate = certificates_->get_current_cert();
    if (!certificate) co_return std::unexpected(std::move(certificate.error()));
    co_return ConnectionReply::web_transport(settings.overlay_address, port_, std::move(*token), (*certificate)->hash,
                                             settings.encoder_settings.to_codec_string(), settings.permissions);
}

asio::awaitable<void> WebTransportServer::disconnect_peer(std::uint64_t client_id) {
    std::optional<ClientConnection> taken;
    {
        std::lock_guard lock(state_->clients_mutex);
        auto found = state_->clients.find(client_id);
        if (found == state_->clients.end()) co_return;
        taken = std::move(found->second);
        state_->clients.erase(found);
    }
    co_await close_and_wait(std::move(*taken), "Session closed");
}

asio::awaitable<void> WebTransportServer::send_desktop_event(std::optional<std::uint64_t> client_id,
                                                             std::shared_ptr<const DesktopEvent> event) {
    if (!event || is_empty_video_frame(*event)) co_return;
    const bool video = std::holds_alternative<DesktopEvent::VideoFrame>(event->value);
    auto encoded = std::make_shared<const std::vector<std::uint8_t>>(to_cbor_bytes(*event));
    state_->offer(encoded, video ? std::nullopt : client_id);
    co_return;
}

asio::awaitable<void> WebTransportServer::handle_encoder_settings_changed(const EncoderSettings& settings) {
    const DesktopEvent change{DesktopEvent::CodecChange{settings.to_codec_string()}};
    auto encoded = std::make_shared<const std::vector<std::uint8_t>>(to_cbor_bytes(change));
    state_->offer(encoded, std::nullopt);
    co_return;
}

}  // namespace tarnwick
