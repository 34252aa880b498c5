#include "capture/capture_loop.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_sources.h"
#include "core/logging.h"
#include "core/spawn.h"
#include "ipc/pipe_io.h"

namespace tarnwick {
namespace asio = boost::asio;

namespace capture {
namespace {

auto log() { return logging::logger("tarnwick::capture"); }

using Stream = platform::PipeStream;

// The pipe's read side with a buffer in front: one read takes as much as the service has
// written, so the messages of a burst cost no system call each, and what has arrived can
// be looked at before it is read.
class BufferedPipe {
public:
    static constexpr std::size_t capacity = 64 * 1024;

    explicit BufferedPipe(Stream& pipe) : buffered_(std::make_unique<asio::buffered_read_stream<Stream&>>(pipe, capacity)) {}

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return buffered_->async_read_some(buffers, std::forward<Token>(token));
    }

    // Whether the next message has arrived whole, so that reading it waits for nothing.
    bool next_message_arrived() {
        if (buffered_->in_avail() < 4) return false;
        std::array<std::uint8_t, 4> prefix{};
        buffered_->peek(asio::buffer(prefix));  // from the buffer: it holds at least these
        return buffered_->in_avail() - 4 >= read_length_le(prefix);
    }

private:
    // Neither copied nor moved by Asio: held where it stays put.
    std::unique_ptr<asio::buffered_read_stream<Stream&>> buffered_;
};
using Reader = ipc::ServiceFrameReader<BufferedPipe>;

struct Tick {};
struct FrameTaken {
    Result<std::optional<ServiceEvent>> event;  // an error: the pipe is over
};
struct PopupTaken {
    PopupEvent event;
};

// The clipboard's text for the client that asked.
struct ClipboardReply {
    std::uint64_t client_id = 0;
    std::string text;
};
struct ClipboardTaken {
    ClipboardReply reply;
};
using Step = std::variant<Tick, FrameTaken, PopupTaken, ClipboardTaken>;
using Steps = EventSources<Step>;

// Reads under way and answers not yet sent, shared with the reading tasks, which may
// end after the loop.
struct ClipboardReads {
    explicit ClipboardReads(const asio::any_io_executor& executor) : replies(executor, clipboard_reads_at_once) {}
    BoundedChannel<ClipboardReply> replies;
    std::size_t outstanding = 0;
};

// One tick per frame period, on a fixed schedule: ticks missed while the loop was busy
// follow back to back.
asio::awaitable<void> tick(asio::steady_timer& timer, Steps::Emit emit) {
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next_tick);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        next_tick += frame_period;
        const bool taken = co_await emit(Tick{});
        if (!taken) co_return;
    }
}

bool is_pointer_move(const Result<std::optional<ServiceEvent>>& event) {
    return event && *event && pointer_move_client(**event);
}

asio::awaitable<Result<std::optional<ServiceEvent>>> read_event(Reader& reader) {
    return ipc::read_pipe_event<ServiceEvent>(
        reader, [](const Error& error) { log()->warn("Failed to parse service event: {}", error.to_string()); });
}

// Pointer moves that arrive faster than the desktop takes them collapse into the last
// one: a move followed by another that has already arrived is skipped, since only
// where the pointer ends up counts. A capture process that fell behind (encoding a
// frame while a viewer sweeps the pointer) thus injects one move per burst instead of
// every step. Buttons, wheel, keys and everything else keep their order and are never
// merged, and a move is never held back while the pipe has to be waited for.
asio::awaitable<void> take_frames(Reader& reader, Steps::Emit emit) {
    for (;;) {
        auto event = co_await read_event(reader);
        while (is_pointer_move(event) && reader.stream().next_message_arrived()) {
            auto next = co_await read_event(reader);
            if (!is_pointer_move(next)) {
                Step move{FrameTaken{std::move(event)}};
                const bool taken = co_await emit(std::move(move));
                if (!taken) co_return;
            }
            event = std::move(next);
        }
        const bool pipe_over = !event;
        // Named before the co_await: g++ 12 relocates a temporary of the awaited call
        // bit by bit, which breaks a string that points into itself.
        Step step{FrameTaken{std::move(event)}};
        const bool taken = co_await emit(std::move(step));
        if (!taken || pipe_over) co_return;
    }
}

// Hands on, as steps, what `channel` carries until it closes.
template <typename Item, typename Wrap>
asio::awaitable<void> forward(std::shared_ptr<BoundedChannel<Item>> channel, Wrap wrap, Steps::Emit emit) {
    for (;;) {
        auto [ec, item] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !item) co_return;
        Step step{wrap(std::move(*item))};
        const bool taken = co_await emit(std::move(step));
        if (!taken) co_return;
    }
}

// One read, apart from the loop: the owner of the clipboard may take up to the read's
// time limit to answer. A clipboard destroyed meanwhile ends the read with nothing.
asio::awaitable<void> read_clipboard(platform::Clipboard& clipboard, std::uint64_t client_id,
                                     std::shared_ptr<ClipboardReads> reads) {
    auto text = co_await clipboard.read_text();
    if (!text) {
        --reads->outstanding;
        co_return;
    }
    ClipboardReply reply{client_id, std::move(*text)};
    // Never full: it holds at most the outstanding reads.
    reads->replies.try_send(reply);
}

// What a turn decided: go on, or end the loop this way.
using Outcome = std::optional<Result<LoopEnd>>;

class CaptureLoop {
public:
    CaptureLoop(Stream pipe, CaptureLoopParts parts, const asio::any_io_executor& executor)
        : pipe_(std::make_unique<Stream>(std::move(pipe))), reader_(BufferedPipe(*pipe_)), parts_(std::move(parts)),
          timer_(executor), steps_(executor) {
        if (parts_.clipboard) clipboard_reads_ = std::make_shared<ClipboardReads>(executor);
    }

    asio::awaitable<Result<LoopEnd>> run() {
        steps_.start([this](Steps::Emit emit) { return tick(timer_, std::move(emit)); });
        steps_.start([this](Steps::Emit emit) { return take_frames(reader_, std::move(emit)); });
        if (parts_.popup) {
            steps_.start([events = parts_.popup->events()](Steps::Emit emit) {
                auto wrap = [](PopupEvent event) { return PopupTaken{event}; };
                return forward(events, wrap, std::move(emit));
            });
        }
        if (clipboard_reads_) {
            steps_.start([reads = clipboard_reads_](Steps::Emit emit) {
                auto wrap = [](ClipboardReply reply) { return ClipboardTaken{std::move(reply)}; };
                // Shares the reads' ownership: the reading tasks may outlive the loop.
                return forward(std::shared_ptr<BoundedChannel<ClipboardReply>>(reads, &reads->replies), wrap,
                               std::move(emit));
            });
        }
        auto ended = co_await take_steps();
        // The sources use the loop's members: they end before it does.
        co_await steps_.stop();
        co_return ended;
    }

private:
    asio::awaitable<Result<LoopEnd>> take_steps() {
        for (;;) {
            auto step = co_await steps_.next();
            Outcome outcome;
            if (!step) {
                // Cannot happen while the ticks run; if it did, nothing more would reach us.
                outcome = co_await on_frame(fail("Every event source of the capture loop ended"));
            } else if (std::holds_alternative<Tick>(*step)) {
                outcome = co_await on_tick();
            } else if (auto* frame = std::get_if<FrameTaken>(&*step)) {
                outcome = co_await on_frame(std::move(frame->event));
            } else if (auto* popup = std::get_if<PopupTaken>(&*step)) {
                outcome = co_await on_popup_event(popup->event);
            } else if (auto* clipboard = std::get_if<ClipboardTaken>(&*step)) {
                --clipboard_reads_->outstanding;
                DesktopEvent reply{ClipboardContents{std::move(clipboard->reply.text)}};
                outcome = co_await send(clipboard->reply.client_id, std::move(reply));
            }
            if (outcome) co_return std::move(*outcome);
        }
    }

    asio::awaitable<Outcome> send(std::optional<std::uint64_t> client_id, DesktopEvent event) {
        auto sent = co_await ipc::send_desktop_event(*pipe_, client_id, std::move(event));
        if (!sent) co_return Outcome(std::unexpected(std::move(sent.error())));
        co_return Outcome();
    }

    asio::awaitable<Outcome> on_tick() {
        if (parts_.session_watch && parts_.session_watch->changed()) {
            log()->warn("Session changed, exiting");
            co_return Outcome(LoopEnd::session_changed);
        }
        if (!capturer_) co_return Outcome();
        auto frame = capturer_->capture(key_frame_wanted_);
        if (!frame) co_return Outcome(std::unexpected(std::move(frame.error())));
        if (*frame) {
            key_frame_wanted_ = false;
            DesktopEvent video{DesktopEvent::VideoFrame{std::move(**frame)}};
            if (auto ended = co_await send(std::nullopt, std::move(video))) co_return ended;
        }
        if (auto shape = capturer_->get_cursor_shape()) {
            cursor_shape_ = *shape;
            DesktopEvent event{std::move(*shape)};
            if (auto ended = co_await send(std::nullopt, std::move(event))) co_return ended;
        }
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
        if (!*frame) co_return Outcome();
        auto& event = (*frame)->value;
        if (auto* list = std::get_if<ServiceEvent::SessionList>(&event)) {
            if (parts_.input) {
                // A client that left holding a key or button must not leave it down.
                std::vector<InputInjector::ClientId> present;
                for (const auto& session : list->sessions) present.push_back(session.id);
                parts_.input->release_all_held_by_absent(present);
            }
            if (parts_.popup) parts_.popup->show_sessions(std::move(list->sessions));
        } else if (std::holds_alternative<ServiceEvent::RequestKeyFrame>(event)) {
            // A client that just joined gets position, shape and a key frame, in that order.
            DesktopEvent position{cursor_position_};
            if (auto ended = co_await send(std::nullopt, std::move(position))) co_return ended;
            DesktopEvent shape{cursor_shape_};
            if (auto ended = co_await send(std::nullopt, std::move(shape))) co_return ended;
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
            co_await on_client_event(std::get<ServiceEvent::RelayedClientEvent>(event));
        }
        co_return Outcome();
    }

    asio::awaitable<void> on_client_event(ServiceEvent::RelayedClientEvent& relayed) {
        auto& event = relayed.event.value;
        if (auto* input = std::get_if<ClientEvent::Input>(&event)) {
            inject(relayed.client_id, *input);
        } else if (std::holds_alternative<ClientEvent::ReadClipboard>(event)) {
            // Too many reads at once: this one is dropped, like any failed read.
            if (!clipboard_reads_ || clipboard_reads_->outstanding == clipboard_reads_at_once) co_return;
            ++clipboard_reads_->outstanding;
            const auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, read_clipboard(*parts_.clipboard, relayed.client_id, clipboard_reads_),
                           rethrow_fault);
        } else if (auto* write = std::get_if<ClientEvent::WriteClipboard>(&event)) {
            if (parts_.clipboard) parts_.clipboard->write_text(std::move(write->contents.text));
        } else {
            // The service sends it here only where the system has no secure attention
            // sequence of its own (X11): the desktop gets the keys.
            log()->info("Pressing Ctrl+Alt+Del on the desktop");
            constexpr std::array<std::pair<std::string_view, Direction>, 6> chord{{{"ControlLeft", Direction::Down},
                                                                                  {"AltLeft", Direction::Down},
                                                                                  {"Delete", Direction::Down},
                                                                                  {"Delete", Direction::Up},
                                                                                  {"AltLeft", Direction::Up},
                                                                                  {"ControlLeft", Direction::Up}}};
            for (const auto& [key, direction] : chord) {
                inject(relayed.client_id, InputEvent{KeyboardEvent{std::string(key), direction}});
            }
        }
    }

    void inject(InputInjector::ClientId client, const InputEvent& event) {
        if (parts_.input) {
            parts_.input->handle_input(client, event);
        } else if (input_dropped_++ == 0) {
            log()->warn("Input injection is not available: client input is dropped");
        }
    }

    // Nudges the pointer one pixel to the right, so that a display that was asleep
    // wakes up and the new capturer sees a picture.
    void wakeup_display() {
        auto position = capturer_->get_cursor_position();
        if (!position) return;
        const InputEvent move{InputEvent::Mouse{static_cast<std::uint32_t>(std::max(position->x + 1, 0)),
                                                static_cast<std::uint32_t>(std::max(position->y, 0)),
                                                MouseEventType{MouseEventType::Move{}}}};
        inject(capture_process_itself, move);
    }

    asio::awaitable<Outcome> on_popup_event(const PopupEvent& event) {
        const CaptureTaskEvent close{CaptureTaskEvent::CloseSession{event.client_id}};
        auto sent = co_await ipc::send_capture_task_event(*pipe_, close);
        if (!sent) co_return Outcome(std::unexpected(std::move(sent.error())));
        co_return Outcome();
    }

    std::unique_ptr<Stream> pipe_;
    Reader reader_;
    CaptureLoopParts parts_;
    std::unique_ptr<Capturer> capturer_;
    bool key_frame_wanted_ = false;
    CursorShapeContents cursor_shape_;
    CursorPositionContents cursor_position_;
    std::shared_ptr<ClipboardReads> clipboard_reads_;
    std::uint64_t input_dropped_ = 0;
    asio::steady_timer timer_;
    Steps steps_;
};

}  // namespace

asio::awaitable<Result<LoopEnd>> run_capture_loop(Stream pipe, CaptureLoopParts parts) {
    const auto executor = co_await asio::this_coro::executor;
    CaptureLoop loop(std::move(pipe), std::move(parts), executor);
    auto ended = co_await loop.run();
    co_return ended;
}

}  // namespace capture
}  // namespace tarnwick
