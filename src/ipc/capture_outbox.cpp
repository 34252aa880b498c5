/*
 * Buffers service events for the capture process behind one mutex, which also guards the kept
 * settings and session list. Setters and `push` funnel into `enqueue_locked`, which merges or
 * drops events and then rings a one-slot doorbell; `take` swaps the whole backlog out, or sleeps
 * on that doorbell. `attach` must come first, because its return value is the generation `take`
 * checks, and a later `attach` or `detach` makes that value stale.
 */
#include "ipc/capture_outbox.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/logging.h"

namespace tarnwick {
namespace {

auto log() { return logging::logger("tarnwick::ipctask"); }

constexpr auto drop_log_interval = std::chrono::seconds(10);

const ClientEvent* client_event(const ServiceEvent& event) {
    const auto* relayed = std::get_if<ServiceEvent::RelayedClientEvent>(&event.value);
    return relayed ? &relayed->event : nullptr;
}

}  // namespace

CaptureOutbox::CaptureOutbox(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), settings_(std::make_shared<const EncoderSettings>()),
      drop_log_(drop_log_interval) {}

std::shared_ptr<const EncoderSettings> CaptureOutbox::encoder_settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void CaptureOutbox::set_encoder_settings(EncoderSettings settings) {
    std::lock_guard lock(mutex_);
    // Copies before the next line moves `settings` away. The snapshot is stored even when nothing
    // is attached, so the next `attach` can seed its queue from it.
    settings_ = std::make_shared<const EncoderSettings>(settings);
    enqueue_locked(ServiceEvent{ServiceEvent::EncoderSettingsUpdate{std::move(settings)}});
}

void CaptureOutbox::set_session_list(std::vector<Session> sessions) {
    std::lock_guard lock(mutex_);
    sessions_ = sessions;
    enqueue_locked(ServiceEvent{ServiceEvent::SessionList{std::move(sessions)}});
}

void CaptureOutbox::push(ServiceEvent event) {
    std::lock_guard lock(mutex_);
    enqueue_locked(std::move(event));
}

void CaptureOutbox::enqueue_locked(ServiceEvent event) {
    if (!attached_) return;
    const auto kind = event.value.index();
    if (std::holds_alternative<ServiceEvent::SessionList>(event.value) ||
        std::holds_alternative<ServiceEvent::EncoderSettingsUpdate>(event.value) ||
        std::holds_alternative<ServiceEvent::RequestKeyFrame>(event.value)) {
        // The newest replaces one still pending; it goes last, after the client events
        // that came before it, as the service saw them.
        std::erase_if(pending_, [kind](const ServiceEvent& queued) { return queued.value.index() == kind; });
    } else if (client_event(event)) {
        // Only the last entry is compared, so order is kept: move, click, move from one client
        // stays three entries. A merged move takes no new place, so it succeeds even at the limit,
        // and needs no ring because the queue was already non-empty.
        const auto client = pointer_move_client(event);
        if (client && !pending_.empty() && pointer_move_client(pending_.back()) == client) {
            pending_.back() = std::move(event);
            return;
        }
        // Counts client events alone, so settings, session lists and key frame requests still get
        // in when 1024 client events are waiting.
        if (pending_client_events_ >= max_pending_client_events) {
            ++dropped_;
            if (drop_log_.admit("client events", LogThrottle::Clock::now())) {
                log()->warn("The capture process is not reading; dropping client events");
            }
            return;
        }
        ++pending_client_events_;
    }
    pending_.push_back(std::move(event));
    ring_locked();
}

void CaptureOutbox::ring_locked() {
    std::monostate ring;
    // A failed send on the full one-slot channel is harmless, since a ring is already waiting and
    // `take` empties the whole queue at once.
    if (doorbell_) doorbell_->try_send(ring);
}

std::uint64_t CaptureOutbox::attach() {
    std::lock_guard lock(mutex_);
    // The old waiter wakes but cannot check until the mutex is released, by which time
    // `generation_` has moved on: after a second `attach` returns 2, `take(1)` yields an empty
    // vector.
    if (doorbell_) doorbell_->close();
    doorbell_ = std::make_shared<BoundedChannel<std::monostate>>(executor_, 1);
    attached_ = true;
    pending_.clear();
    pending_client_events_ = 0;
    pending_.push_back(ServiceEvent{ServiceEvent::EncoderSettingsUpdate{*settings_}});
    pending_.push_back(ServiceEvent{ServiceEvent::SessionList{sessions_}});
    ring_locked();
    return ++generation_;
}

void CaptureOutbox::detach() {
    std::lock_guard lock(mutex_);
    if (doorbell_) doorbell_->close();
    doorbell_.reset();
    attached_ = false;
    pending_.clear();
    pending_client_events_ = 0;
    ++generation_;
}

boost::asio::awaitable<std::vector<ServiceEvent>> CaptureOutbox::take(std::uint64_t generation) {
    for (;;) {
        std::shared_ptr<BoundedChannel<std::monostate>> doorbell;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_ || !doorbell_) co_return std::vector<ServiceEvent>{};
            if (!pending_.empty()) {
                std::vector<ServiceEvent> taken(std::make_move_iterator(pending_.begin()),
                                                std::make_move_iterator(pending_.end()));
                pending_.clear();
                pending_client_events_ = 0;
                co_return taken;
            }
            // The local copy keeps the channel alive if `detach` resets the member, and lets the
            // wait happen without the mutex. A leftover ring merely causes another pass through
            // the loop.
            doorbell = doorbell_;
        }
        // Closed when the generation ends; the check above then says so.
        co_await doorbell->receive();
    }
}

std::uint64_t CaptureOutbox::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace tarnwick
