/*
 * Walks the channels with a cursor from a 10 ms timer: the one at the cursor empties its send
 * buffer, is closed, and must read CLOSED before the next gets its turn.
 */
#include "webrtc/gst_data_channel.h"

#include <chrono>

namespace tarnwick::webrtc {

namespace {

// How long a closing peer's channels may take to send what was queued on them.
constexpr auto drain_limit = std::chrono::seconds(1);

}  // namespace

void drain_and_close(GlibLoop& glib, ChannelRefs channels, std::function<void()> done) {
    // One deadline for the whole list, not one per channel.
    const auto until = std::chrono::steady_clock::now() + drain_limit;
    glib.poll(10, [channels = std::move(channels), done = std::move(done), until, next = std::size_t{0},
                   closing = false]() mutable {
        const bool late = std::chrono::steady_clock::now() >= until;
        while (next < channels.size()) {
            auto* channel = channels[next].get();
            GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
            g_object_get(channel, "ready-state", &state, nullptr);
            if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
                ++next;
                // The flag belongs to the channel at the cursor; left set, the next one would be
                // waited for without ever being asked to close before the deadline.
                closing = false;
                continue;
            }
            if (late) {
                // Out of time: the rest are closed without waiting for anything.
                for (; next < channels.size(); ++next) gst_webrtc_data_channel_close(channels[next].get());
                break;
            }
            // A channel already closing is only waited for, whatever it still has buffered.
            if (!closing && state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) {
                guint64 buffered = 0;
                g_object_get(channel, "buffered-amount", &buffered, nullptr);
                if (buffered > 0) return false;
                gst_webrtc_data_channel_close(channel);
            }
            closing = true;
            return false;
        }
        // An empty list gets here on the first tick; `done` may be null.
        if (done) done();
        return true;
    });
}

}  // namespace tarnwick::webrtc
