#pragma once

// What the service has to tell the capture process, held so that the service never
// waits for a capture process that does not read. Brings in Asio (through the channel).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channel.h"
#include "core/log_throttle.h"
#include "protocol/encoder_settings.h"
#include "protocol/pipe_messages.h"
#include "protocol/session.h"

namespace tarnwick {

// The state a capture process starts from (session list, encoder settings) and the
// queue of messages for the one connected now. Every operation of the service's side
// returns at once: settings and session lists replace their pending predecessor, a
// pointer move replaces a pending move of the same client, key frame requests merge,
// and past `max_pending_client_events` further client events are dropped, since a
// capture process that far behind is about to be replaced anyway. Thread-safe.
class CaptureOutbox {
public:
    static constexpr std::size_t max_pending_client_events = 1024;

    explicit CaptureOutbox(boost::asio::any_io_executor executor);

    std::shared_ptr<const EncoderSettings> encoder_settings() const;
    void set_encoder_settings(EncoderSettings settings);
    void set_session_list(std::vector<Session> sessions);
    // Key frame requests and relayed client events; dropped while no process is connected.
    void push(ServiceEvent event);

    // Opens the queue of a newly connected capture process: it starts with the current
    // encoder settings, then the session list. Whatever a previous process had not been
    // sent is dropped, and that process's `take` ends.
    std::uint64_t attach();
    // No process is connected any more: the queue is dropped and its `take` ends.
    void detach();
    // The next messages for the process `attach` returned `generation` for, waiting while
    // there are none; empty once that process is detached or replaced.
    boost::asio::awaitable<std::vector<ServiceEvent>> take(std::uint64_t generation);

    // Client events dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    void enqueue_locked(ServiceEvent event);
    void ring_locked();

    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    // Replaced whole, so readers may keep the snapshot they took.
    std::shared_ptr<const EncoderSettings> settings_;
    std::vector<Session> sessions_;
    std::uint64_t generation_ = 0;
    bool attached_ = false;
    std::deque<ServiceEvent> pending_;
    std::size_t pending_client_events_ = 0;
    std::uint64_t dropped_ = 0;
    // Rung when something is queued; closed when the generation ends.
    std::shared_ptr<BoundedChannel<std::monostate>> doorbell_;
    LogThrottle drop_log_;
};

}  // namespace tarnwick
