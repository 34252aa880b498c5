/*
 * Fakes of the service's servers, capture link and control API that write each call as text into a
 * CallLog, where tests check which calls came and in what order. The describe overloads turn
 * arguments into that text. Each start also puts an event channel under a mutex and wakes threads
 * waiting for it, which is how a test gets hold of the channel to feed events in. The start of a
 * server or of the control API then stays suspended until stop is called, while the capture link's
 * start returns at once. Lookups that block a test have a time bound, so a missing call ends in a
 * failure and not in a hang.
 */
#include "service_fakes.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/service_main.h"

namespace tarnwick::testing {
namespace asio = boost::asio;

namespace {

// How often a held add_peer looks whether it was released.
constexpr std::chrono::milliseconds hold_step{5};

// Takes the pointer by reference so that the predicate sees a value stored after the wait began.
// Returns null if none came within time_bound. It blocks the calling thread, so it must not be
// called on the only thread that runs the coroutine which stores the value.
template <typename T>
std::shared_ptr<T> wait_for_value(std::mutex& mutex, std::condition_variable& changed,
                                  const std::shared_ptr<T>& value) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, time_bound, [&] { return value != nullptr; });
    return value;
}

}  // namespace

std::string describe(const EncoderSettings& settings) {
    return std::string(wire_name(settings.codec)) + "/" + std::string(wire_name(settings.color_space)) + "/" +
           std::string(wire_name(settings.preset)) + "/" + std::to_string(settings.max_bitrate);
}

// Sessions 1 and 2 of ann and bob give "[1:ann 2:bob]", no sessions "[]". A size above 1 means
// something already follows the bracket, so a space is due.
std::string describe(const std::vector<Session>& sessions) {
    std::string text = "[";
    for (const auto& session : sessions) {
        if (text.size() > 1) text += " ";
        text += std::to_string(session.id) + ":" + session.username;
    }
    return text + "]";
}

std::string describe(const ClientEvent& event) {
    if (std::holds_alternative<ClientEvent::CtrlAltDel>(event.value)) return "ctrl_alt_del";
    if (std::holds_alternative<ClientEvent::ReadClipboard>(event.value)) return "read_clipboard";
    if (auto* write = std::get_if<ClientEvent::WriteClipboard>(&event.value)) {
        return "write_clipboard '" + write->contents.text + "'";
    }
    const auto& input = std::get<ClientEvent::Input>(event.value);
    if (auto* key = std::get_if<InputEvent::Keyboard>(&input.value)) {
        return "key " + key->key + " " + std::string(to_string(key->direction));
    }
    // The kind of mouse event is left out: a move and a button press at 3,4 both read "mouse 3,4".
    const auto& mouse = std::get<InputEvent::Mouse>(input.value);
    return "mouse " + std::to_string(mouse.x) + "," + std::to_string(mouse.y);
}

std::string describe(const DesktopEvent& event) {
    // The numbers follow the order of the alternatives in the event's variant. Reordering them
    // would still compile but give wrong names, and an alternative added at the end would read
    // "codec_change".
    switch (event.value.index()) {
        case 0: return "clipboard";
        case 1: return "video_frame";
        case 2: return "cursor_shape";
        case 3: return "cursor_position";
        default: return "codec_change";
    }
}

std::string describe(const PipeControlMessage& message) {
    if (std::holds_alternative<PipeControlMessage::RequestKeyFrame>(message.value)) return "request_key_frame";
    return std::holds_alternative<PipeControlMessage::StartCapture>(message.value) ? "start_capture" : "stop_capture";
}

std::string describe(const ConnectionRequestProtocol& protocol) {
    return std::holds_alternative<ConnectionRequestProtocol::WebRTC>(protocol.value) ? "webrtc" : "webtransport";
}

// A status of 404 with reason "Not found" gives "404 Not found", and without a reason just "404".
// A connection gives its SDP or token, the fields in which FakeServer::add_peer puts its name and
// the client id, so the text tells which server answered whom.
std::string describe(const StartConnectionReply& reply) {
    if (auto* status = std::get_if<HttpStatus>(&reply)) {
        return std::to_string(status->code) + (status->reason.empty() ? "" : " " + status->reason);
    }
    const auto& connection = std::get<ConnectionReply>(reply);
    if (auto* rtc = std::get_if<ConnectionReply::WebRTC>(&connection.data)) return rtc->sdp;
    return std::get<ConnectionReply::WebTransport>(connection.data).token;
}

void CallLog::add(std::string call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed_.notify_all();
}

std::vector<std::string> CallLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t CallLog::size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

// Searches from index `from`, but the result counts from the start of the log: with from 3 and a
// match in the fifth entry it is 4. Passing that result plus one finds the next occurrence, which
// lets a test check order. nullopt means the bound passed without a match.
std::optional<std::size_t> CallLog::wait_for(const std::string& call, std::size_t from,
                                             std::chrono::milliseconds bound) const {
    std::optional<std::size_t> found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] {
        // Keeps the iterator below from being formed past the end when the log is still shorter
        // than `from`.
        if (from >= calls_.size()) return false;
        auto at = std::find(calls_.begin() + static_cast<std::ptrdiff_t>(from), calls_.end(), call);
        if (at == calls_.end()) return false;
        found = static_cast<std::size_t>(at - calls_.begin());
        return true;
    });
    return found;
}

// Satisfied by more calls than asked for as well; false means time_bound ran out.
bool CallLog::wait_for_size(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, time_bound, [&] { return calls_.size() >= count; });
}

// The executor is copied into executor_ and not moved, because stopped_ is built from the same
// parameter.
FakeServer::FakeServer(std::string name, std::optional<Protocol> accepts, Behaviour behaviour,
                       std::shared_ptr<CallLog> calls, asio::any_io_executor executor)
    : name_(std::move(name)), accepts_(accepts), behaviour_(behaviour), calls_(std::move(calls)), executor_(executor),
      stopped_(executor) {}

asio::awaitable<void> FakeServer::start(std::shared_ptr<ServerEventChannel> events) {
    calls_->add(name_ + ".start");
    {
        std::lock_guard lock(mutex_);
        events_ = std::move(events);
    }
    started_.notify_all();
    // as_tuple hands an error back as a value instead of throwing it, so the flag below is set
    // however the wait ends.
    co_await stopped_.async_wait(asio::as_tuple(asio::use_awaitable));
    start_finished_ = true;
}

asio::awaitable<void> FakeServer::stop() {
    calls_->add(name_ + ".stop");
    // Only asks: start resumes through its executor, so start_finished_ may still be unset when
    // stop completes.
    stopped_.request_stop();
    co_return;
}

bool FakeServer::serves(const ConnectionRequest& request) const {
    const bool rtc = std::holds_alternative<ConnectionRequestProtocol::WebRTC>(request.protocol.value);
    // True when both sides are WebRTC or neither is. A server with no accepted protocol serves
    // nothing.
    return accepts_ && (*accepts_ == Protocol::WebRTC) == rtc;
}

// Suspends only a server that Holds, until it is released or time_bound has passed, and logs
// "done" in both cases. Calls logged between the call and its "done" are those the service made
// without waiting for it.
asio::awaitable<void> FakeServer::hold_if_asked(const std::string& call) {
    if (behaviour_ != Behaviour::Holds) co_return;
    asio::steady_timer timer(executor_);
    const auto give_up = std::chrono::steady_clock::now() + time_bound;
    while (!released_ && std::chrono::steady_clock::now() < give_up) {
        timer.expires_after(hold_step);
        // Waiting on a timer gives the executor back between looks, so other coroutines on it go
        // on running.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    calls_->add(call + " done");
}

asio::awaitable<Result<ConnectionReply>> FakeServer::add_peer(std::uint64_t client_id,
                                                            const ConnectionRequest& request) {
    // Copied before the first suspension: the request belongs to the caller.
    const bool served = serves(request);
    const bool rtc = std::holds_alternative<ConnectionRequestProtocol::WebRTC>(request.protocol.value);
    const PermissionSet permissions = request.settings.permissions;
    const std::string call =
        name_ + ".add_peer(" + std::to_string(client_id) + ", " + describe(request.protocol) + ")";
    // Logged before any check, so refused and unsupported requests show up too. The hold also
    // comes first, which means that even a failing answer can be delayed.
    calls_->add(call);
    co_await hold_if_asked(call);
    if (!served) co_return fail("Unsupported request for " + name_);
    if (behaviour_ == Behaviour::Refuses) co_return fail(name_ + " refused");
    // A server named "rtc" answers client 7 with "answer rtc for 7", so each reply can be traced
    // to its server and client.
    const std::string text = name_ + " for " + std::to_string(client_id);
    if (rtc) co_return ConnectionReply::web_rtc("answer " + text, permissions);
    co_return ConnectionReply::web_transport("203.0.113.5", 4433, "token " + text, "hash", "avc1.42e01f",
                                             permissions);
}

asio::awaitable<void> FakeServer::disconnect_peer(std::uint64_t client_id) {
    calls_->add(name_ + ".disconnect_peer(" + std::to_string(client_id) + ")");
    co_return;
}

asio::awaitable<void> FakeServer::send_desktop_event(std::optional<std::uint64_t> client_id,
                                                     std::shared_ptr<const DesktopEvent> event) {
    calls_->add(name_ + ".send_desktop_event(" + (client_id ? std::to_string(*client_id) : std::string("all")) +
                ", " + describe(*event) + ")");
    // No suspension follows while the lock is held, so it is released by the thread that took it.
    std::lock_guard lock(mutex_);
    desktop_events_.push_back(std::move(event));
    co_return;
}

// The settings are read only before the hold, so the reference need not stay valid while the
// coroutine is suspended.
asio::awaitable<void> FakeServer::handle_encoder_settings_changed(const EncoderSettings& settings) {
    const std::string call = name_ + ".handle_encoder_settings_changed(" + describe(settings) + ")";
    calls_->add(call);
    co_await hold_if_asked(call);
}

std::shared_ptr<ServerEventChannel> FakeServer::events() const { return wait_for_value(mutex_, started_, events_); }

std::vector<std::shared_ptr<const DesktopEvent>> FakeServer::desktop_events() const {
    std::lock_guard lock(mutex_);
    return desktop_events_;
}

FakeIPCTask::FakeIPCTask(EncoderSettings initial, std::shared_ptr<CallLog> calls)
    : calls_(std::move(calls)), settings_(initial) {}

// Creates the channel itself, on the executor of the coroutine that awaits it, and both returns it
// to the service and keeps it for capture_events().
asio::awaitable<std::shared_ptr<CaptureEventChannel>> FakeIPCTask::start() {
    calls_->add("ipc.start");
    const auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<CaptureEventChannel>(executor, service_event_capacity);
    {
        std::lock_guard lock(mutex_);
        capture_events_ = channel;
    }
    started_.notify_all();
    co_return channel;
}

void FakeIPCTask::set_session_list(std::vector<Session> sessions) {
    calls_->add("ipc.set_session_list(" + describe(sessions) + ")");
}

void FakeIPCTask::send_client_event(std::uint64_t client_id, ClientEvent event) {
    calls_->add("ipc.send_client_event(" + std::to_string(client_id) + ", " + describe(event) + ")");
}

void FakeIPCTask::set_encoder_settings(EncoderSettings settings) {
    calls_->add("ipc.set_encoder_settings(" + describe(settings) + ")");
    // Stored after the text is made, since the move may leave the local settings emptied.
    settings_.store(std::move(settings));
}

void FakeIPCTask::send_ipc_message(PipeControlMessage message) {
    calls_->add("ipc.send_ipc_message(" + describe(message) + ")");
}

// Nothing is suspended in this fake's start, so recording the call is all there is to do.
void FakeIPCTask::stop() {
    calls_->add("ipc.stop");
}

std::shared_ptr<CaptureEventChannel> FakeIPCTask::capture_events() const {
    return wait_for_value(mutex_, started_, capture_events_);
}

FakeControlApi::FakeControlApi(std::shared_ptr<CallLog> calls, asio::any_io_executor executor)
    : calls_(std::move(calls)), stopped_(std::move(executor)) {}

// Completes with success only after stop was requested, so until then the service sees a control
// API that is running.
asio::awaitable<Result<void>> FakeControlApi::start(std::shared_ptr<BoundedChannel<ControlServerEvent>> events) {
    calls_->add("control.start");
    {
        std::lock_guard lock(mutex_);
        events_ = std::move(events);
    }
    started_.notify_all();
    co_await stopped_.async_wait(asio::as_tuple(asio::use_awaitable));
    start_finished_ = true;
    co_return Result<void>{};
}

void FakeControlApi::stop() {
    calls_->add("control.stop");
    stopped_.request_stop();
}

void FakeControlApi::set_sessions(std::vector<Session> sessions) {
    calls_->add("control.set_sessions(" + describe(sessions) + ")");
}

// Waits for start to hand the channel over; null if that does not happen within time_bound.
std::shared_ptr<BoundedChannel<ControlServerEvent>> FakeControlApi::events() const {
    return wait_for_value(mutex_, started_, events_);
}

}  // namespace tarnwick::testing
