#pragma once

// A data channel of webrtcbin as a RawDataChannel. Only the WebRTC server's own source
// files include this header.

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channel.h"
#include "webrtc/glib_loop.h"
#include "webrtc/gst_handles.h"
#include "webrtc/server_log.h"
#include "webrtc/webrtc_server.h"

namespace tarnwick::webrtc {
namespace asio = boost::asio;

using ChannelRefs = std::vector<ObjectRef<GstWebRTCDataChannel>>;

// Closes channels once what was queued on them has gone out (the stack does not flush a
// channel it closes), one after the other: the SCTP stack refuses a stream reset while
// another is under way, and such a channel would never close on the browser's side.
// Calls `done` once the browser was told, or after drain_limit. Waits on the GLib loop
// without blocking it.
void drain_and_close(GlibLoop& glib, ChannelRefs channels, std::function<void()> done);

class GstDataChannel final : public RawDataChannel, public std::enable_shared_from_this<GstDataChannel> {
public:
    GstDataChannel(const asio::any_io_executor& executor, std::shared_ptr<GlibLoop> glib,
                   ObjectRef<GstWebRTCDataChannel> channel)
        : glib_(std::move(glib)),
          channel_(std::move(channel)),
          messages_(executor, WebRTCServer::channel_backlog),
          room_(executor, 1) {}

    // Called from the stack's thread that announced the channel, before it can carry a
    // message.
    void connect() {
        std::lock_guard lock(mutex_);
        std::weak_ptr<GstDataChannel> self = weak_from_this();
        signals_.push_back(connect_signal(channel_.get(), "on-message-data", G_CALLBACK(on_data), self));
        signals_.push_back(connect_signal(channel_.get(), "on-message-string", G_CALLBACK(on_string), self));
        signals_.push_back(connect_signal(channel_.get(), "on-close", G_CALLBACK(on_closed), self));
        g_object_set(channel_.get(), "buffered-amount-low-threshold", guint64{send_backlog / 2}, nullptr);
        signals_.push_back(connect_signal(channel_.get(), "on-buffered-amount-low", G_CALLBACK(on_room), self));
        signals_.push_back(connect_signal(channel_.get(), "on-error", G_CALLBACK(on_error), self));
    }

    asio::awaitable<std::optional<DataChannelMessage>> read() override { co_return co_await messages_.receive(); }

    bool lost_messages() const override { return lost_messages_; }

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        if (!channel_) return fail("Data channel closed");
        BytesPtr message(g_bytes_new(bytes.data(), bytes.size()));
        GError* raw_error = nullptr;
        if (!gst_webrtc_data_channel_send_data_full(channel_.get(), message.get(), &raw_error)) {
            const ErrorPtr error(raw_error);
            return fail(error_text(error.get()));
        }
        return {};
    }

    asio::awaitable<void> wait_for_room() override {
        for (;;) {
            guint64 queued = 0;
            {
                std::lock_guard lock(mutex_);
                if (!channel_ || !messages_.is_open()) co_return;
                g_object_get(channel_.get(), "buffered-amount", &queued, nullptr);
            }
            if (queued <= send_backlog) co_return;
            // A token may be left from an earlier drop below the threshold: look again.
            if (!co_await room_.receive()) co_return;
        }
    }

    Result<void> close() override {
        std::lock_guard lock(mutex_);
        if (channel_) {
            ChannelRefs channels;
            channels.push_back(ObjectRef<GstWebRTCDataChannel>::ref(channel_.get()));
            glib_->invoke([glib = glib_, channels = std::make_shared<ChannelRefs>(std::move(channels))] {
                drain_and_close(*glib, std::move(*channels), nullptr);
            });
        }
        messages_.close();
        room_.close();
        return {};
    }

    // Cuts the channel off its connection, which is about to go: readers see the end,
    // writes fail from now on. Returns the stack's channel for draining and closing.
    ObjectRef<GstWebRTCDataChannel> detach_from_connection() {
        std::lock_guard lock(mutex_);
        signals_.clear();
        messages_.close();
        room_.close();
        return std::move(channel_);
    }

private:
    void deliver(DataChannelMessage message) {
        if (messages_.try_send(message) || !messages_.is_open()) return;
        if (!lost_messages_.exchange(true)) {
            log()->warn("A data channel's reader fell {} messages behind; further messages are dropped",
                        WebRTCServer::channel_backlog);
        }
    }

    static void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        auto self = static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock();
        if (!self) return;
        DataChannelMessage message;
        if (bytes) {
            gsize size = 0;
            const auto* begin = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
            message.data.assign(begin, begin + size);
        }
        self->deliver(std::move(message));
    }

    static void on_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
        auto self = static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock();
        if (!self) return;
        DataChannelMessage message{{}, true};
        if (text) message.data.assign(text, text + std::strlen(text));
        self->deliver(std::move(message));
    }

    static void on_closed(GstWebRTCDataChannel*, gpointer data) {
        if (auto self = static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock()) {
            self->messages_.close();
            self->room_.close();
        }
    }

    static void on_room(GstWebRTCDataChannel*, gpointer data) {
        bool token = true;
        if (auto self = static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock()) self->room_.try_send(token);
    }

    static void on_error(GstWebRTCDataChannel* channel, GError*, gpointer data) { on_closed(channel, data); }

    std::shared_ptr<GlibLoop> glib_;
    std::mutex mutex_;
    ObjectRef<GstWebRTCDataChannel> channel_;
    std::vector<SignalConnection> signals_;
    BoundedChannel<DataChannelMessage> messages_;
    // Holds a token once the queue to the browser dropped below half of send_backlog.
    BoundedChannel<bool> room_;
    std::atomic<bool> lost_messages_{false};
};

}  // namespace tarnwick::webrtc
