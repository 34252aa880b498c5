/*
 * Connects the capture process to the service and then runs one loop over three sources: a frame
 * timer, the service's pipe and the popup's queue. A handler returns an empty Outcome to go on, or
 * a result that ends the loop and travels through run_capture_loop to capture_main. Encoder
 * settings arriving on the pipe build the capturer; ticks then pull pictures and pointer changes
 * out of it, and these go back over the same pipe. Handlers are awaited one after another, so the
 * state they share needs no lock.
 */
#include "capture/capture_main.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fair_race.h"
#include "core/logging.h"
#include "ipc/pipe_io.h"

namespace tarnwick {
namespace asio = boost::asio;

namespace capture {
namespace {

auto log() { return logging::logger("tarnwick::capture"); }

class DroppingInputSink final : public InputSink {
public:
    void handle_input(const InputEvent&) override {
        // A moving mouse can bring many events a second, so the first drop is logged and later
        // ones are merely counted.
        if (dropped_++ == 0) log()->warn("Input injection is not available: client input is dropped");
    }

private:
    std::uint64_t dropped_ = 0;
};

// An empty read leaves clipboard_reply_ unset, so the asking client gets no answer.
class AbsentClipboard final : public ClipboardAccess {
public:
    std::optional<std::string> read_text() override { return std::nullopt; }
    void write_text(const std::string&) override {}
};

using Stream = platform::PipeStream;
using Reader = ipc::ServiceFrameReader<ipc::StreamRef<Stream>>;

struct Tick {
    bool cancelled = false;
};
// A read that lost the race and a pipe that ended both show up as an error in `event`; `cancelled`
// tells them apart, because only the second may end the loop.
struct FrameTaken {
    bool cancelled = false;
    Result<std::optional<ServiceEvent>> event;  // an error: the pipe is over
};
struct PopupTaken {
    bool cancelled = false;
    std::optional<PopupEvent> event;  // none (not cancelled): the popup's queue closed
};
using Step = std::variant<std::monostate, Tick, FrameTaken, PopupTaken>;

// as_tuple delivers an aborted wait as an error code instead of an exception. A normal expiry has
// an empty code, which makes `cancelled` false.
asio::awaitable<Step> wait_tick(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Step(Tick{static_cast<bool>(ec)});
}

asio::awaitable<Step> take_frame(Reader& reader) {
    auto event = co_await ipc::read_pipe_event<ServiceEvent>(
        reader, [](const Error& error) { log()->warn("Failed to parse service event: {}", error.to_string()); });
    const auto state = co_await asio::this_coro::cancellation_state;
    // A read that completed although cancellation had been requested still counts as taken: its
    // event has already left the pipe and would be lost if the step were skipped.
    const bool cancelled = !event && state.cancelled() != asio::cancellation_type::none;
    co_return Step(FrameTaken{cancelled, std::move(event)});
}

// Holds its own reference to the channel, so the receive does not depend on the loop keeping
// popup_events_.
asio::awaitable<Step> take_popup_event(std::shared_ptr<PopupEventChannel> events) {
    auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return Step(PopupTaken{static_cast<bool>(ec), std::move(event)});
}

// What a turn decided: go on, or end the loop this way.
using Outcome = std::optional<Result<LoopEnd>>;

// The handlers are coroutines that use `this`, so the object must stay where it is until run() has
// finished; run_capture_loop keeps it in its own coroutine frame for that long.
class CaptureLoop {
public:
    CaptureLoop(Stream pipe, CaptureLoopParts parts, const asio::any_io_executor& executor)
        : pipe_(std::make_unique<Stream>(std::move(pipe))), reader_(ipc::StreamRef(*pipe_)), parts_(std::move(parts)),
          timer_(executor), race_(executor) {
        if (parts_.popup) popup_events_ = parts_.popup->events();
    }

    asio::awaitable<Result<LoopEnd>> run() {
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
            // A turn won by another source leaves next_tick as it was, so the timer is armed again
            // for the same moment and a busy pipe cannot push the tick back.
            timer_.expires_at(next_tick);
            std::vector<asio::awaitable<Step>> sources;
            sources.push_back(wait_tick(timer_));
            sources.push_back(take_frame(reader_));
            if (popup_events_) sources.push_back(take_popup_event(popup_events_));
            auto steps = co_await race_.first_of(std::move(sources));
            // The race can hand back more than one step. Those marked cancelled carry nothing and
            // are passed over; the others are handled in order until one of them ends the loop.
            for (auto& step : steps) {
                Outcome outcome;
                if (auto* tick = std::get_if<Tick>(&step)) {
                    if (tick->cancelled) continue;
                    // Counted from the planned time, not from now, so the work done in a tick does
                    // not add up as drift: after ticks planned at 0 and 33.3 ms the next is due at
                    // 66.7 ms, even if one took 20 ms.
                    next_tick += frame_period;
                    outcome = co_await on_tick();
                } else if (auto* frame = std::get_if<FrameTaken>(&step)) {
                    if (frame->cancelled) continue;
                    outcome = co_await on_frame(std::move(frame->event));
                } else if (auto* popup = std::get_if<PopupTaken>(&step)) {
                    if (popup->cancelled) continue;
                    outcome = co_await on_popup_event(popup->event);
                }
                if (outcome) co_return std::move(*outcome);
            }
        }
    }

private:
    // The clipboard reply carries the id of the client that asked; pictures and pointer updates
    // carry none. A failed write becomes the Outcome that ends the loop.
    asio::awaitable<Outcome> send(std::optional<std::uint64_t> client_id, DesktopEvent event) {
        auto sent = co_await ipc::send_desktop_event(*pipe_, client_id, std::move(event));
        if (!sent) co_return Outcome(std::unexpected(std::move(sent.error())));
        co_return Outcome();
    }

    asio::awaitable<Outcome> on_tick() {
        // Checked ahead of the capturer test, so a session change is noticed even before any
        // encoder settings have come.
        if (parts_.session_watch && parts_.session_watch->changed()) {
            log()->warn("Session changed, exiting");
            co_return Outcome(LoopEnd::session_changed);
        }
        // No capturer exists until the service has sent encoder settings.
        if (!capturer_) co_return Outcome();
        auto frame = capturer_->capture(key_frame_wanted_);
        if (!frame) co_return Outcome(std::unexpected(std::move(frame.error())));
        // The key frame request is cleared only when a picture came out. A tick that yields
        // nothing leaves it set, and the next tick asks again.
        if (*frame) {
            key_frame_wanted_ = false;
            DesktopEvent video{DesktopEvent::VideoFrame{std::move(**frame)}};
            if (auto ended = co_await send(std::nullopt, std::move(video))) co_return ended;
        }
        if (auto shape = capturer_->get_cursor_shape()) {
            // Copied before the move below empties it; the copy is what a client joining later
            // receives.
            cursor_shape_ = *shape;
            DesktopEvent event{std::move(*shape)};
            if (auto ended = co_await send(std::nullopt, std::move(event))) co_return ended;
        }
        // A position that cannot be read is skipped for this tick without ending the loop, and a
        // pointer at rest sends nothing.
        if (auto position = capturer_->get_cursor_position(); position && *position != cursor_position_) {
            cursor_position_ = *position;
            DesktopEvent event{*position};
            if (auto ended = co_await send(std::nullopt, std::move(event))) co_return ended;
        }
        co_return Outcome();
    }

    asio::awaitable<Outcome> on_frame(Result<std::optional<ServiceEvent>> frame) {
        if (!frame) {
            // The service closed its end (or it broke): the orderly way to end.
            if (parts_.popup) parts_.popup->stop();
            co_return Outcome(LoopEnd::pipe_ended);
        }
        // The pipe is still up but this read gave no event, so the loop simply goes on.
        if (!*frame) co_return Outcome();
        auto& event = (*frame)->value;
        if (auto* list = std::get_if<ServiceEvent::SessionList>(&event)) {
            if (parts_.popup) parts_.popup->show_sessions(std::move(list->sessions));
        } else if (std::holds_alternative<ServiceEvent::RequestKeyFrame>(event)) {
            // A client that just joined gets position, shape and a key frame, in that order.
            DesktopEvent position{cursor_position_};
            if (auto ended = co_await send(std::nullopt, std::move(position))) co_return ended;
            DesktopEvent shape{cursor_shape_};
            if (auto ended = co_await send(std::nullopt, std::move(shape))) co_return ended;
            // The picture itself is left to the next tick that yields one, which is why position
            // and shape, sent here, precede it.
            key_frame_wanted_ = true;
        } else if (auto* settings = std::get_if<ServiceEvent::EncoderSettingsUpdate>(&event)) {
            log()->info("Received encoder settings: {}", settings->settings.to_log_string());
            // The old encoder goes before the new one exists: never two at once.
            capturer_.reset();
            auto created = parts_.make_capturer(settings->settings);
            if (!created) co_return Outcome(std::unexpected(created.error().context("Failed to create the capturer")));
            capturer_ = std::move(*created);
            wakeup_display();
        } else {
            // std::get throws for any other alternative, so a new kind of service event needs its
            // own branch above this one.
            on_client_event(std::get<ServiceEvent::RelayedClientEvent>(event));
            // on_client_event is no coroutine and cannot write to the pipe; it leaves its answer
            // here to be sent and cleared before the next event is handled.
            if (clipboard_reply_) {
                DesktopEvent reply{std::move(*clipboard_reply_)};
                clipboard_reply_.reset();
                const auto client = std::get<ServiceEvent::RelayedClientEvent>(event).client_id;
                if (auto ended = co_await send(client, std::move(reply))) co_return ended;
            }
        }
        co_return Outcome();
    }

    void on_client_event(ServiceEvent::RelayedClientEvent& relayed) {
        auto& event = relayed.event.value;
        if (auto* input = std::get_if<ClientEvent::Input>(&event)) {
            parts_.input->handle_input(*input);
        } else if (std::holds_alternative<ClientEvent::ReadClipboard>(event)) {
            if (auto text = parts_.clipboard->read_text()) clipboard_reply_ = ClipboardContents{std::move(*text)};
        } else if (auto* write = std::get_if<ClientEvent::WriteClipboard>(&event)) {
            parts_.clipboard->write_text(write->contents.text);
        } else {
            log()->error("Ctrl-alt-del event should not get here!");
        }
    }

    // Nudges the pointer one pixel to the right, so that a display that was asleep
    // wakes up and the new capturer sees a picture.
    void wakeup_display() {
        // The event's coordinates are unsigned, while a pointer can be at negative ones, so both
        // are held at 0 or above: (-5, 40) becomes (0, 40), and (99, -20) becomes (100, 0).
        auto position = capturer_->get_cursor_position();
        if (!position) return;
        const InputEvent move{InputEvent::Mouse{static_cast<std::uint32_t>(std::max(position->x + 1, 0)),
                                                static_cast<std::uint32_t>(std::max(position->y, 0)),
                                                MouseEventType{MouseEventType::Move{}}}};
        parts_.input->handle_input(move);
    }

    asio::awaitable<Outcome> on_popup_event(const std::optional<PopupEvent>& event) {
        if (!event) {
            // A closed queue would complete its receive at once in every turn. Without the
            // pointer, run() no longer adds it as a source.
            popup_events_.reset();
            co_return Outcome();
        }
        const CaptureTaskEvent close{CaptureTaskEvent::CloseSession{event->client_id}};
        auto sent = co_await ipc::send_capture_task_event(*pipe_, close);
        if (!sent) co_return Outcome(std::unexpected(std::move(sent.error())));
        co_return Outcome();
    }

    // Declared before reader_, which is built from a reference to the stream, and held by pointer
    // so that the stream's address stays fixed.
    std::unique_ptr<Stream> pipe_;
    Reader reader_;
    CaptureLoopParts parts_;
    std::shared_ptr<PopupEventChannel> popup_events_;
    std::unique_ptr<Capturer> capturer_;
    bool key_frame_wanted_ = false;
    // The capturer hands out a shape once, so the last one is kept here for clients that join
    // afterwards.
    CursorShapeContents cursor_shape_;
    CursorPositionContents cursor_position_;
    std::optional<ClipboardContents> clipboard_reply_;
    asio::steady_timer timer_;
    FairRace race_;
};

}  // namespace

std::unique_ptr<InputSink> make_dropping_input_sink() { return std::make_unique<DroppingInputSink>(); }
std::unique_ptr<ClipboardAccess> make_absent_clipboard() { return std::make_unique<AbsentClipboard>(); }

// The parameters are taken by value and moved into the loop, which then owns the pipe and the
// parts until it ends.
asio::awaitable<Result<LoopEnd>> run_capture_loop(Stream pipe, CaptureLoopParts parts) {
    const auto executor = co_await asio::this_coro::executor;
    CaptureLoop loop(std::move(pipe), std::move(parts), executor);
    auto ended = co_await loop.run();
    co_return ended;
}

}  // namespace capture

asio::awaitable<Result<void>> capture_main() {
    auto log = logging::logger("tarnwick::capture");
    const auto executor = co_await asio::this_coro::executor;
    // A failed connection is logged and returned before any of the parts is made.
    auto pipe = platform::connect_to_service(executor);
    if (!pipe) {
        log->error("Capture failed: {}", pipe.error().to_string());
        co_return std::unexpected(std::move(pipe.error()));
    }
    log->info("Connected to capture process");
    capture::CaptureLoopParts parts{
        .make_capturer = [](const EncoderSettings& settings) { return capture::Capturer::create(settings); },
        .input = capture::make_dropping_input_sink(),
        .clipboard = capture::make_absent_clipboard(),
        // The connected-users window does not exist yet.
        .popup = nullptr,
        .session_watch = platform::watch_console_session(),
    };
    auto ended = co_await capture::run_capture_loop(std::move(*pipe), std::move(parts));
    if (!ended) {
        log->error("Capture failed: {}", ended.error().to_string());
        co_return std::unexpected(std::move(ended.error()));
    }
    // _exit ends the process at once, without static destructors or exit handlers. A pipe that
    // ended takes the normal return below instead.
    if (*ended == capture::LoopEnd::session_changed) {
        // The service starts a new capture process in whichever session is active now.
        ::_exit(0);
    }
    co_return Result<void>{};
}

}  // namespace tarnwick
