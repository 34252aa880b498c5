#include "webrtc/webrtc_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <nice/agent.h>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/logging.h"
#include "core/spawn.h"
#include "core/stop_source.h"
#include "platform/network_interfaces.h"
#include "protocol/infallible_serializable.h"
#include "webrtc/glib_loop.h"
#include "webrtc/gst_handles.h"
#include "webrtc/reaper.h"
#include "webrtc/sdp.h"

// g++ 12 reports Asio's coroutine frame allocator and deallocator as mismatched in
// large coroutines (a false positive of that compiler); the pair is Asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Coroutine arguments are always named objects, never temporaries built in the call:
// g++ 12 mishandles the lifetime of non-trivial temporaries inside a co_await expression.

namespace tarnwick {
namespace asio = boost::asio;
using namespace webrtc;

namespace {

auto log() { return logging::logger("tarnwick::webrtcserver"); }

constexpr const char* input_label = "input";
constexpr const char* file_transfer_label = "file_transfer";
// The browser sends no candidates after its offer, and the stack can miss telling that
// gathering ended: the answer is read this long after gathering began in any case.
constexpr unsigned gathering_fallback_ms = 2000;
// A negotiation the stack never completes must not hold the service's start request.
constexpr unsigned negotiation_limit_ms = 10000;
// How long a closing peer's channels may take to send what was queued on them.
constexpr auto drain_limit = std::chrono::seconds(1);
// A frame queue per peer: a peer that cannot keep up loses its oldest frames.
constexpr guint appsrc_max_buffers = 30;
constexpr guint rtp_mtu = 1200;

std::string_view state_name(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
    }
    return "unknown";
}

std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// True when the Annex B picture holds an IDR slice: only those may start decoding.
bool has_idr(std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if ((data[i + 3] & 0x1f) == 5) return true;
            i += 2;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------
// Data channels

using ChannelRefs = std::vector<ObjectRef<GstWebRTCDataChannel>>;

// Closes channels once what was queued on them has gone out (the stack does not flush a
// channel it closes), one after the other: the SCTP stack refuses a stream reset while
// another is under way, and such a channel would never close on the browser's side.
// Calls `done` once the browser was told, or after drain_limit. Waits on the GLib loop
// without blocking it.
void drain_and_close(GlibLoop& glib, ChannelRefs channels, std::function<void()> done) {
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
                closing = false;
                continue;
            }
            if (late) {
                // Out of time: the rest are closed without waiting for anything.
                for (; next < channels.size(); ++next) gst_webrtc_data_channel_close(channels[next].get());
                break;
            }
            if (!closing && state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) {
                guint64 buffered = 0;
                g_object_get(channel, "buffered-amount", &buffered, nullptr);
                if (buffered > 0) return false;
                gst_webrtc_data_channel_close(channel);
            }
            closing = true;
            return false;
        }
        if (done) done();
        return true;
    });
}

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

// ---------------------------------------------------------------------------------
// Peers

// What the stack tells a peer's lifecycle task, in the order it happened.
struct PeerSignal {
    struct Broken {
        std::string reason;
    };
    // The browser reported lost pictures (PLI or FIR).
    struct PictureLost {};
    std::variant<GstWebRTCPeerConnectionState, Broken, PictureLost> value;
};
using PeerSignals = BoundedChannel<PeerSignal>;

// What the negotiation needs.
struct NegotiationPlan {
    std::string offer;
    OfferedVideo video;
    std::vector<std::string> ice_addresses;
};

// One peer connection: its pipeline (appsrc ! rtph264pay ! webrtcbin) and what the
// server keeps about it. Pipeline members are built, negotiated and torn down on the
// GLib loop; `media_mutex` guards the source that frames are pushed into from Asio.
struct Peer : std::enable_shared_from_this<Peer> {
    std::uint64_t client_id = 0;
    std::string username;
    PermissionSet permissions;
    asio::any_io_executor executor;
    std::shared_ptr<GlibLoop> glib;
    std::shared_ptr<Reaper> reaper;
    std::shared_ptr<PeerSignals> signals;
    guint sctp_association_id = 0;
    // Takes the data channels the browser opens; set before negotiation begins.
    std::function<void(std::shared_ptr<Peer>, const char* label, std::shared_ptr<GstDataChannel>)> on_channel;

    std::atomic<bool> connected{false};
    std::atomic<bool> linked{false};

    // Browsers repeat PLIs while they wait; one key frame answers them all.
    static constexpr std::chrono::milliseconds key_frame_interval{500};
    std::atomic<std::chrono::steady_clock::rep> last_key_frame_request{0};
    void ask_for_key_frame() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_key_frame_request.load();
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(key_frame_interval).count();
        if (last != 0 && now - last < interval) return;
        if (!last_key_frame_request.compare_exchange_strong(last, now)) return;
        PeerSignal signal{PeerSignal::PictureLost{}};
        signals->try_send(signal);
    }

    // Frames: the source, and where this peer's timestamps begin on the shared clock.
    std::mutex media_mutex;
    ObjectRef<GstElement> appsrc;
    std::optional<std::chrono::nanoseconds> pts_origin;

    // GLib loop only.
    ObjectRef<GstElement> pipeline;
    ObjectRef<GstElement> webrtcbin;
    ObjectRef<GstElement> payloader;
    // The ICE agent behind webrtcbin and this connection's stream on it: webrtcbin
    // 1.22.0 never releases its ICE object, so the stream's sockets are closed here.
    std::mutex nice_mutex;
    ObjectRef<GObject> nice_agent;
    guint nice_stream_id = 0;
    ObjectRef<GObject> rtp_session;
    std::vector<SignalConnection> connections;
    SourcePtr bus_watch;
    SourcePtr gathering_timer;
    SourcePtr negotiation_timer;
    std::function<void(Result<std::string>)> negotiated;
    bool torn_down = false;

    std::mutex channels_mutex;
    std::vector<std::shared_ptr<GstDataChannel>> channels;
    bool channels_closed = false;

    ~Peer() {
        // Normally torn down already; never stop a pipeline on the stack's own threads.
        if (pipeline) dispose(*reaper, take_disposal());
    }

    // --- on the GLib loop ---

    Result<void> build(const OfferedVideo& video, const std::vector<std::string>& ice_addresses) {
        pipeline = ObjectRef<GstElement>::ref(gst_pipeline_new(nullptr));
        auto src = ObjectRef<GstElement>::ref(gst_element_factory_make("appsrc", nullptr));
        payloader = ObjectRef<GstElement>::ref(gst_element_factory_make("rtph264pay", nullptr));
        webrtcbin = ObjectRef<GstElement>::ref(gst_element_factory_make("webrtcbin", nullptr));
        if (!pipeline || !src || !payloader || !webrtcbin) {
            return fail("Missing GStreamer elements (appsrc, rtph264pay and webrtcbin are needed)");
        }
        const CapsPtr caps(
            gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
        g_object_set(src.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps.get(),
                     "max-buffers", static_cast<guint64>(appsrc_max_buffers), "max-bytes", guint64{0}, nullptr);
        gst_util_set_object_arg(G_OBJECT(src.get()), "leaky-type", "downstream");
        const guint ssrc = g_random_int();
        g_object_set(payloader.get(), "pt", video.payload_type, "ssrc", ssrc, "mtu", rtp_mtu, "config-interval", -1,
                     nullptr);
        gst_util_set_object_arg(G_OBJECT(payloader.get()), "aggregate-mode", "zero-latency");
        gst_util_set_object_arg(G_OBJECT(webrtcbin.get()), "bundle-policy", "max-bundle");
        gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), payloader.get(), webrtcbin.get(), nullptr);
        if (!gst_element_link(src.get(), payloader.get())) return fail("Failed to link the H.264 payloader");
        {
            std::lock_guard lock(media_mutex);
            appsrc = std::move(src);
        }

        // ICE: UDP over IPv4 on the chosen addresses only, ports from the fixed range.
        GstWebRTCICE* raw_ice = nullptr;
        g_object_get(webrtcbin.get(), "ice-agent", &raw_ice, nullptr);
        const auto ice = ObjectRef<GstWebRTCICE>::adopt(raw_ice);
        if (!ice) return fail("webrtcbin has no ICE agent");
        g_object_set(ice.get(), "min-rtp-port", guint(WebRTCServer::first_ice_port), "max-rtp-port",
                     guint(WebRTCServer::last_ice_port), "ice-tcp", FALSE, nullptr);
        for (const auto& address : ice_addresses) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
            if (!added) log()->warn("ICE refused the local address: {}", address);
        }

        std::weak_ptr<Peer> self = weak_from_this();
        connections.push_back(connect_signal(webrtcbin.get(), "notify::connection-state",
                                             G_CALLBACK(on_connection_state), self));
        connections.push_back(connect_signal(webrtcbin.get(), "notify::ice-gathering-state",
                                             G_CALLBACK(on_gathering_state), self));
        connections.push_back(connect_signal(webrtcbin.get(), "pad-added", G_CALLBACK(on_pad_added), self));
        connections.push_back(connect_signal(webrtcbin.get(), "on-data-channel", G_CALLBACK(on_data_channel), self));
        connections.push_back(connect_signal(pipeline.get(), "deep-element-added", G_CALLBACK(on_element_added), self));

        const auto bus = ObjectRef<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
        bus_watch = SourcePtr(gst_bus_create_watch(bus.get()));
        g_source_set_callback(bus_watch.get(), reinterpret_cast<GSourceFunc>(reinterpret_cast<GCallback>(&on_bus_message)),
                              std::make_unique<std::weak_ptr<Peer>>(self).release(),
                              [](gpointer data) { std::unique_ptr<std::weak_ptr<Peer>>(static_cast<std::weak_ptr<Peer>*>(data)); });
        glib->attach(bus_watch.get());

        // webrtcbin answers nothing before its task runs, which starts with the pipeline.
        if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            return fail("Failed to start the WebRTC pipeline");
        }
        return {};
    }

    // The offer in, the answer (every local candidate included) out through `done`,
    // called once on the GLib loop.
    void negotiate(const NegotiationPlan& plan, std::function<void(Result<std::string>)> done) {
        negotiated = std::move(done);
        std::weak_ptr<Peer> self = weak_from_this();
        negotiation_timer = glib->schedule(negotiation_limit_ms, [self] {
            if (auto peer = self.lock()) peer->finish(fail("WebRTC negotiation timed out"));
        });

        GstSDPMessage* raw_sdp = nullptr;
        if (gst_sdp_message_new_from_text(plan.offer.c_str(), &raw_sdp) != GST_SDP_OK) {
            gst_sdp_message_free(raw_sdp);
            finish(fail("Failed to parse the SDP offer"));
            return;
        }
        const SessionDescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, raw_sdp));
        auto video = plan.video;
        after_promise("set-remote-description", [self, video](const GstStructure*) {
            if (auto peer = self.lock()) peer->add_video_and_answer(video);
        }, [&](GstPromise* promise) {
            g_signal_emit_by_name(webrtcbin.get(), "set-remote-description", offer.get(), promise);
        });
    }

    void add_video_and_answer(const OfferedVideo& video) {
        if (torn_down) return;
        guint ssrc = 0;
        g_object_get(payloader.get(), "ssrc", &ssrc, nullptr);
        std::string caps_text = fmt::format(
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},"
            "packetization-mode=(string)1,ssrc=(uint){}",
            video.payload_type, ssrc);
        if (video.transport_cc_id) caps_text += fmt::format(",extmap-{}=(string){}", *video.transport_cc_id, transport_cc_uri);
        const CapsPtr caps(gst_caps_from_string(caps_text.c_str()));
        GstWebRTCRTPTransceiver* raw_transceiver = nullptr;
        g_signal_emit_by_name(webrtcbin.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                              caps.get(), &raw_transceiver);
        const auto transceiver = ObjectRef<GstWebRTCRTPTransceiver>::adopt(raw_transceiver);
        if (!transceiver) return finish(fail("Failed to add the video transceiver"));
        // Lost packets are resent on the browser's request.
        g_object_set(transceiver.get(), "do-nack", TRUE, nullptr);

        std::weak_ptr<Peer> self = weak_from_this();
        after_promise("create-answer", [self](const GstStructure* reply) {
            auto peer = self.lock();
            if (!peer || peer->torn_down) return;
            GstWebRTCSessionDescription* raw_answer = nullptr;
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_answer, nullptr);
            if (!raw_answer) return peer->finish(fail("webrtcbin gave no answer"));
            const SessionDescriptionPtr answer(raw_answer);
            peer->apply_answer(answer.get());
        }, [&](GstPromise* promise) {
            g_signal_emit_by_name(webrtcbin.get(), "create-answer", nullptr, promise);
        });
    }

    void apply_answer(GstWebRTCSessionDescription* answer) {
        std::weak_ptr<Peer> self = weak_from_this();
        after_promise("set-local-description", [self](const GstStructure*) {
            auto peer = self.lock();
            if (!peer || peer->torn_down) return;
            peer->watch_rtcp();
            peer->link_if_needed();
            peer->gathering_timer = peer->glib->schedule(gathering_fallback_ms, [self] {
                if (auto later = self.lock()) later->read_answer();
            });
            GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
            g_object_get(peer->webrtcbin.get(), "ice-gathering-state", &gathering, nullptr);
            if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) peer->read_answer();
        }, [&](GstPromise* promise) {
            g_signal_emit_by_name(webrtcbin.get(), "set-local-description", answer, promise);
        });
    }

    void read_answer() {
        if (torn_down || !negotiated) return;
        GstWebRTCSessionDescription* raw_description = nullptr;
        g_object_get(webrtcbin.get(), "local-description", &raw_description, nullptr);
        const SessionDescriptionPtr description(raw_description);
        if (!description || !description->sdp) return finish(fail("Failed to get local description"));
        const CharsPtr text(gst_sdp_message_as_text(description->sdp));
        finish(std::string(text.get()));
    }

    void finish(Result<std::string> outcome) {
        if (!negotiated) return;
        auto done = std::exchange(negotiated, nullptr);
        gathering_timer.reset();
        negotiation_timer.reset();
        done(std::move(outcome));
    }

    // The payloader joins the connection's video sink once webrtcbin made one.
    void link_if_needed() {
        if (linked) return;
        // webrtcbin normally announces it (pad-added); if it has not, ask for it now
        // that negotiation is done.
        const auto pad = ObjectRef<GstPad>::adopt(gst_element_get_static_pad(webrtcbin.get(), "sink_0"));
        if (pad) link_to(pad.get());
    }

    void link_to(GstPad* sink) {
        if (linked.exchange(true)) return;
        const auto source = ObjectRef<GstPad>::adopt(gst_element_get_static_pad(payloader.get(), "src"));
        if (gst_pad_link(source.get(), sink) != GST_PAD_LINK_OK) {
            linked = false;
            log()->error("Failed to link the video to the WebRTC connection (id: {})", client_id);
        }
    }

    // PLI and FIR are logged and ask for a key frame (the encoder sends pictures only when
    // the desktop changes, so a lost one would otherwise stay lost on a still desktop);
    // receiver reports and bitrate estimates go below the logger's level.
    void watch_rtcp() {
        const auto rtpbin = ObjectRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(webrtcbin.get()), "rtpbin"));
        if (!rtpbin) return;
        GObject* raw_session = nullptr;
        g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &raw_session);
        rtp_session = ObjectRef<GObject>::adopt(raw_session);
        if (!rtp_session) return;
        std::weak_ptr<Peer> self = weak_from_this();
        connections.push_back(connect_signal(rtp_session.get(), "on-feedback-rtcp", G_CALLBACK(on_feedback), self));
        if (log()->should_log(spdlog::level::trace)) {
            connections.push_back(
                connect_signal(rtp_session.get(), "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), self));
        }
    }

    // Stops everything this peer does. Its channels are cut off first, so that nobody
    // uses them once webrtcbin is gone; the pipeline stops on the reaper's thread. When
    // the browser is still there (`graceful`), what was queued for it goes out first.
    void tear_down(bool graceful, std::function<void()> stopped = nullptr) {
        if (torn_down) {
            if (stopped) stopped();
            return;
        }
        torn_down = true;
        finish(fail("WebRTC peer closed"));
        connections.clear();
        bus_watch.reset();
        rtp_session.reset();
        std::vector<ObjectRef<GstWebRTCDataChannel>> taken;
        {
            std::lock_guard lock(channels_mutex);
            channels_closed = true;
            for (auto& channel : channels) {
                if (auto raw = channel->detach_from_connection()) taken.push_back(std::move(raw));
            }
            channels.clear();
        }
        {
            std::lock_guard lock(media_mutex);
            appsrc.reset();
        }
        signals->close();
        payloader.reset();
        webrtcbin.reset();
        if (!pipeline) {
            if (stopped) stopped();
            return;
        }
        if (graceful && !taken.empty()) {
            // The pipeline runs until the channels were drained and closed.
            drain_and_close(*glib, std::move(taken),
                            [reaper = reaper, disposal = std::make_shared<Disposal>(take_disposal()), stopped] {
                                dispose(*reaper, std::move(*disposal), stopped);
                            });
        } else {
            dispose(*reaper, take_disposal(), std::move(stopped));
        }
    }

    // What stopping a pipeline takes.
    struct Disposal {
        ObjectRef<GstElement> pipeline;
        ObjectRef<GObject> agent;
        guint stream_id = 0;
    };

    Disposal take_disposal() {
        std::lock_guard lock(nice_mutex);
        return Disposal{std::move(pipeline), std::move(nice_agent), nice_stream_id};
    }

    // `stopped`, if given, is called on the reaper's thread once the pipeline stopped.
    static void dispose(Reaper& reaper, Disposal disposal, std::function<void()> stopped = nullptr) {
        reaper.post([disposal = std::make_shared<Disposal>(std::move(disposal)), stopped] {
            gst_element_set_state(disposal->pipeline.get(), GST_STATE_NULL);
            disposal->pipeline.reset();
            // Frees the connection's UDP port, which the leaked ICE object would hold.
            if (disposal->agent && disposal->stream_id != 0) {
                nice_agent_remove_stream(NICE_AGENT(disposal->agent.get()), disposal->stream_id);
            }
            if (stopped) stopped();
        });
    }

    // --- the stack's callbacks (its threads unless said otherwise) ---

    static std::shared_ptr<Peer> from(gpointer data) { return static_cast<std::weak_ptr<Peer>*>(data)->lock(); }

    static void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto peer = from(data);
        if (!peer) return;
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        PeerSignal signal{state};
        peer->signals->try_send(signal);
    }

    static void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto peer = from(data);
        if (!peer) return;
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        peer->glib->invoke([weak = std::weak_ptr<Peer>(peer)] {
            if (auto later = weak.lock()) later->read_answer();
        });
    }

    // With webrtcbin's lock held: nothing here may call back into webrtcbin.
    static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
        auto peer = from(data);
        if (!peer || GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
        peer->link_to(pad);
    }

    // Each connection's SCTP elements get an association id of their own: two equal
    // random ones in one process make both connections hang when they close.
    static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
        auto peer = from(data);
        if (!peer) return;
        const auto* factory = gst_element_get_factory(element);
        if (!factory) return;
        const std::string_view name = GST_OBJECT_NAME(factory);
        if (name == "sctpenc" || name == "sctpdec") {
            g_object_set(element, "sctp-association-id", peer->sctp_association_id, nullptr);
        } else if (name == "nicesrc") {
            // The ICE agent is reachable only through its elements, which exist before it
            // gathers. UPnP would open ports on the router and keep a thread per agent
            // alive; consent checks let a vanished browser end its connection.
            GObject* raw_agent = nullptr;
            g_object_get(element, "agent", &raw_agent, nullptr);
            const auto agent = ObjectRef<GObject>::adopt(raw_agent);
            if (!agent) return;
            for (const auto& [property, value] : {std::pair<const char*, gboolean>{"upnp", FALSE}, std::pair<const char*, gboolean>{"keepalive-conncheck", TRUE}}) {
                if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), property)) {
                    g_object_set(agent.get(), property, value, nullptr);
                } else {
                    log()->warn("The ICE agent has no property {}", property);
                }
            }
            guint stream_id = 0;
            g_object_get(element, "stream", &stream_id, nullptr);
            std::lock_guard lock(peer->nice_mutex);
            peer->nice_agent = ObjectRef<GObject>::ref(agent.get());
            peer->nice_stream_id = stream_id;
        }
    }

    // With webrtcbin's lock held; the channel is open and its label known.
    static void on_data_channel(GstElement*, GstWebRTCDataChannel* raw_channel, gpointer data) {
        auto peer = from(data);
        if (!peer) return;
        gchar* raw_label = nullptr;
        g_object_get(raw_channel, "label", &raw_label, nullptr);
        const CharsPtr label(raw_label);
        if (!label || (std::string_view(label.get()) != input_label && std::string_view(label.get()) != file_transfer_label)) {
            return;  // the stack keeps it open; nothing is read or written on it
        }
        auto channel = std::make_shared<GstDataChannel>(peer->executor, peer->glib, ObjectRef<GstWebRTCDataChannel>::ref(raw_channel));
        channel->connect();
        {
            std::lock_guard lock(peer->channels_mutex);
            if (peer->channels_closed) {
                channel->detach_from_connection();
                return;
            }
            peer->channels.push_back(channel);
        }
        peer->on_channel(peer, label.get(), std::move(channel));
    }

    static void on_feedback(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer data) {
        auto peer = from(data);
        if (!peer || type != GST_RTCP_TYPE_PSFB) return;
        if (fbtype == GST_RTCP_PSFB_TYPE_PLI || fbtype == GST_RTCP_PSFB_TYPE_FIR) {
            log()->info(fbtype == GST_RTCP_PSFB_TYPE_PLI ? "PLI received" : "FIR received");
            peer->ask_for_key_frame();
        } else if (fbtype == GST_RTCP_PSFB_TYPE_AFB && fci && log()->should_log(spdlog::level::trace)) {
            GstMapInfo map;
            if (!gst_buffer_map(fci, &map, GST_MAP_READ)) return;
            // "REMB", count, exponent (6 bits) and mantissa (18 bits).
            if (map.size >= 8 && std::memcmp(map.data, "REMB", 4) == 0) {
                const std::uint64_t exponent = map.data[5] >> 2;
                const std::uint64_t mantissa = (std::uint64_t(map.data[5] & 3) << 16) | (map.data[6] << 8) | map.data[7];
                log()->trace("Estimated bitrate: {}", mantissa << exponent);
            }
            gst_buffer_unmap(fci, &map);
        }
    }

    static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer) {
        GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
        if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
        GstRTCPPacket packet;
        for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
             more = gst_rtcp_packet_move_to_next(&packet)) {
            if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_RR || gst_rtcp_packet_get_rb_count(&packet) == 0) {
                continue;
            }
            guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
            guint8 fraction = 0;
            gint32 lost = 0;
            gst_rtcp_packet_get_rb(&packet, 0, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
            log()->trace("RR: jitter: {:.2f} ms, lost: {}, delay: {:.2f} ms", jitter / 90000.0 * 1000.0, lost,
                         dlsr * (1.0 / 65536.0) * 1000.0);
        }
        gst_rtcp_buffer_unmap(&rtcp);
    }

    // On the GLib loop.
    static gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
        auto peer = from(data);
        if (!peer) return G_SOURCE_CONTINUE;
        GError* raw_error = nullptr;
        gchar* raw_debug = nullptr;
        gst_message_parse_error(message, &raw_error, &raw_debug);
        const ErrorPtr error(raw_error);
        const CharsPtr debug(raw_debug);
        const std::string reason = fmt::format("{} ({})", error_text(error.get()), debug ? debug.get() : "");
        // A browser that leaves ends the SCTP association: that is how its going shows
        // first, with nothing wrong.
        const auto* source = GST_IS_ELEMENT(GST_MESSAGE_SRC(message))
                                 ? gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)))
                                 : nullptr;
        if (source && std::string_view(GST_OBJECT_NAME(source)) == "sctpenc") {
            log()->info("WebRTC peer (id: {}) ended its association", peer->client_id);
        } else {
            log()->error("WebRTC peer (id: {}) failed: {}", peer->client_id, reason);
        }
        PeerSignal signal{PeerSignal::Broken{reason}};
        peer->signals->try_send(signal);
        return G_SOURCE_CONTINUE;
    }

private:
    // Emits a webrtcbin action with a promise; `next` runs on the GLib loop with the
    // reply, unless the stack reported an error, which ends the negotiation.
    template <typename Next, typename Emit>
    void after_promise(const char* step, Next next, Emit emit) {
        struct Pending {
            std::weak_ptr<Peer> peer;
            std::string step;
            Next next;
        };
        auto pending = std::make_unique<Pending>(Pending{weak_from_this(), step, std::move(next)});
        const PromisePtr promise(gst_promise_new_with_change_func(
            [](GstPromise* promise, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                auto peer = pending->peer.lock();
                if (!peer) return;
                const GstStructure* reply = gst_promise_get_reply(promise);
                StructurePtr copy(reply ? gst_structure_copy(reply) : nullptr);
                // Continued on the loop: the stack's thread must not be kept.
                peer->glib->invoke([weak = pending->peer, step = pending->step, next = pending->next,
                                    reply = std::make_shared<StructurePtr>(std::move(copy)),
                                    result = gst_promise_wait(promise)]() mutable {
                    auto later = weak.lock();
                    if (!later || later->torn_down) return;
                    if (result != GST_PROMISE_RESULT_REPLIED) {
                        return later->finish(fail(fmt::format("WebRTC {} was not answered", step)));
                    }
                    GError* raw_error = nullptr;
                    if (*reply && gst_structure_get(reply->get(), "error", G_TYPE_ERROR, &raw_error, nullptr)) {
                        const ErrorPtr error(raw_error);
                        return later->finish(fail(fmt::format("WebRTC {} failed: {}", step, error_text(error.get()))));
                    }
                    next(reply->get());
                });
            },
            pending.release(), [](gpointer data) { std::unique_ptr<Pending>(static_cast<Pending*>(data)); }));
        emit(promise.get());
    }
};

}  // namespace

// ---------------------------------------------------------------------------------
// The server

void ClosingFileTransferHandler::handle(std::shared_ptr<RawDataChannel> channel, PermissionSet) {
    (void)channel->close();
}

struct WebRTCServer::State : std::enable_shared_from_this<State> {
    // The API of the platform stack, reduced to what decides whether peers can share it:
    // the address candidates carry and the profile answers announce.
    struct Inner {
        std::string overlay_address;
        std::string profile_level_id;
    };

    asio::any_io_executor executor;
    Options options;
    std::shared_ptr<Reaper> reaper = std::make_shared<Reaper>();
    std::shared_ptr<GlibLoop> glib = std::make_shared<GlibLoop>();
    StopSource cancel;
    std::atomic<std::shared_ptr<ServerEventChannel>> event_sender;
    std::atomic<guint> next_sctp_id{0};

    std::mutex inner_mutex;
    std::optional<Inner> inner;

    // Every open "input" channel with its client's id, in the order they opened.
    std::mutex channels_mutex;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<GstDataChannel>>> data_channels;

    std::mutex peers_mutex;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Peer>>> peers;

    // The shared track's clock: every frame and every idle tick advance it by one frame.
    std::mutex clock_mutex;
    std::chrono::steady_clock::time_point last_frame_time = std::chrono::steady_clock::now();
    std::chrono::nanoseconds track_time{0};

    State(asio::any_io_executor executor, Options options)
        : executor(executor), options(std::move(options)), cancel(executor) {}

    ~State() {
        // Peers left by a server that was never stopped.
        std::lock_guard lock(peers_mutex);
        for (auto& [id, peer] : peers) close_peer(peer, false);
    }

    std::shared_ptr<ServerEventChannel> sender() const { return event_sender.load(); }

    // `graceful` when the browser is still there to be told.
    void close_peer(const std::shared_ptr<Peer>& peer, bool graceful, std::function<void()> stopped = nullptr) {
        glib->invoke([peer, graceful, stopped] { peer->tear_down(graceful, stopped); });
    }

    // Removes `peer` (by identity); false when someone else already did.
    bool unregister(const std::shared_ptr<Peer>& peer) {
        std::lock_guard lock(peers_mutex);
        const auto found = std::ranges::find(peers, peer, &std::pair<std::uint64_t, std::shared_ptr<Peer>>::second);
        if (found == peers.end()) return false;
        peers.erase(found);
        return true;
    }

    std::vector<std::shared_ptr<Peer>> connected_peers() {
        std::vector<std::shared_ptr<Peer>> found;
        std::lock_guard lock(peers_mutex);
        for (auto& [id, peer] : peers) {
            if (peer->connected && peer->linked) found.push_back(peer);
        }
        return found;
    }

    void unlist(const std::shared_ptr<GstDataChannel>& channel) {
        std::lock_guard lock(channels_mutex);
        std::erase_if(data_channels, [&](const auto& listed) { return listed.second == channel; });
    }

    // An event meant for one client (a clipboard reply) reaches that client alone: its
    // text is not for the other sessions, which may not even hold the clipboard right.
    void write_to_input_channels(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> client_id = {}) {
        std::lock_guard lock(channels_mutex);
        for (auto& [id, channel] : data_channels) {
            if (!client_id || id == *client_id) (void)channel->write(bytes);
        }
    }
};

namespace {

using State = WebRTCServer::State;

// Sends an event unless the server was stopped meanwhile.
asio::awaitable<void> send_event(std::shared_ptr<State> state, RemoteDesktopServerEvent event) {
    auto events = state->sender();
    if (events) co_await events->send(std::move(event));
}

asio::awaitable<void> report_disconnected(std::shared_ptr<State> state, std::uint64_t client_id) {
    RemoteDesktopServerEvent event{RemoteDesktopServerEvent::ClientDisconnected{client_id}};
    co_await send_event(std::move(state), std::move(event));
}

// Reads one "input" channel until it ends, passing on what decodes and is permitted.
asio::awaitable<void> handle_input_data_channel(std::weak_ptr<State> weak_state, std::shared_ptr<GstDataChannel> channel,
                                                std::uint64_t client_id, PermissionSet permissions) {
    if (auto state = weak_state.lock()) {
        std::lock_guard lock(state->channels_mutex);
        state->data_channels.emplace_back(client_id, channel);
    }
    for (;;) {
        auto message = co_await channel->read();
        if (!message || message->data.empty()) break;
        auto decoded = ClientEvent::from_cbor_bytes(message->data);
        if (!decoded) {
            fmt::print("Failed to parse input event: {}\n", decoded.error().to_string());
            std::fflush(stdout);
            continue;
        }
        if (!decoded->allowed(permissions)) continue;
        auto state = weak_state.lock();
        if (!state) continue;
        RemoteDesktopServerEvent event{RemoteDesktopServerEvent::ClientEventReceived{std::move(*decoded), client_id}};
        co_await send_event(std::move(state), std::move(event));
    }
    if (auto state = weak_state.lock()) state->unlist(channel);
}

// Follows one peer's connection states until the peer is gone.
asio::awaitable<void> run_peer_lifecycle(std::weak_ptr<State> weak_state, std::shared_ptr<Peer> peer) {
    for (;;) {
        auto signal = co_await peer->signals->receive();
        if (!signal) co_return;  // torn down by whoever removed it
        auto state = weak_state.lock();
        if (!state) co_return;
        bool ended = false;
        if (auto* change = std::get_if<GstWebRTCPeerConnectionState>(&signal->value)) {
            log()->info("Peer Connection State has changed: {}", state_name(*change));
            if (*change == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !peer->connected.exchange(true)) {
                RemoteDesktopServerEvent event{
                    RemoteDesktopServerEvent::ClientConnected{Session{peer->client_id, peer->username}}};
                co_await send_event(state, std::move(event));
            }
            ended = *change == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED ||
                    *change == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                    *change == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
        } else if (std::holds_alternative<PeerSignal::PictureLost>(signal->value)) {
            if (peer->connected) {
                RemoteDesktopServerEvent event{RemoteDesktopServerEvent::KeyFrameRequested{peer->client_id}};
                co_await send_event(state, std::move(event));
            }
        } else {
            ended = true;  // its pipeline failed; logged where it was seen
        }
        if (ended && state->unregister(peer)) {
            state->close_peer(peer, false);
            co_await report_disconnected(state, peer->client_id);
            co_return;
        }
    }
}

// Gives up a peer that has not connected in time, as if its connection had failed.
asio::awaitable<void> expire_unconnected(std::weak_ptr<State> weak_state, std::weak_ptr<Peer> weak_peer,
                                         std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = weak_state.lock();
    auto peer = weak_peer.lock();
    if (!state || !peer || peer->connected || !state->unregister(peer)) co_return;
    log()->warn("WebRTC peer (id: {}) did not connect in time", peer->client_id);
    state->close_peer(peer, false);
    co_await report_disconnected(state, peer->client_id);
}

// Where ICE gathers: the overlay address itself when it is one of ours, so that the
// candidates name a socket that exists; otherwise every IPv4 interface, whose candidates
// the one-to-one mapping in front of this machine translates.
Result<std::vector<std::string>> ice_addresses_for(const std::string& overlay_address) {
    auto all = platform::local_ipv4_addresses(true);
    if (!all) return std::unexpected(std::move(all.error()));
    if (std::ranges::find(*all, overlay_address) != all->end()) return std::vector<std::string>{overlay_address};
    auto external = platform::local_ipv4_addresses(false);
    if (!external) return std::unexpected(std::move(external.error()));
    return external->empty() ? *all : *external;
}

// Waits for the negotiation that `start` begins on the GLib loop.
asio::awaitable<Result<std::string>> negotiate_on_loop(std::shared_ptr<GlibLoop> glib, std::shared_ptr<Peer> peer,
                                                       NegotiationPlan plan) {
    const auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<BoundedChannel<Result<std::string>>>(executor, 1);
    glib->invoke([peer, plan = std::move(plan), outcome] {
        auto built = peer->build(plan.video, plan.ice_addresses);
        if (!built) {
            Result<std::string> failed = std::unexpected(std::move(built.error()));
            outcome->try_send(failed);
            return;
        }
        peer->negotiate(plan, [outcome](Result<std::string> result) { outcome->try_send(result); });
    });
    auto result = co_await outcome->receive();
    if (!result) co_return fail("WebRTC negotiation abandoned");
    co_return std::move(*result);
}

}  // namespace

WebRTCServer::WebRTCServer(asio::any_io_executor executor) : WebRTCServer(std::move(executor), Options{}) {}

WebRTCServer::WebRTCServer(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(executor, std::move(options))) {
    gst_init(nullptr, nullptr);
}

WebRTCServer::~WebRTCServer() = default;

asio::awaitable<void> WebRTCServer::start(std::shared_ptr<ServerEventChannel> events) {
    state_->event_sender.store(std::move(events));
    // Idle ticks: while no frames come, the track's clock still advances one frame per
    // tick, so the first frame after a pause carries a timestamp that shows the pause.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer ticker(executor);
    auto next_tick = std::chrono::steady_clock::now();
    while (!state_->cancel.stop_requested()) {
        next_tick += frame_duration;
        ticker.expires_at(next_tick);
        auto group = asio::experimental::make_parallel_group(state_->cancel.async_wait(asio::deferred),
                                                             ticker.async_wait(asio::deferred));
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (state_->cancel.stop_requested()) break;
        bool has_api = false;
        {
            std::lock_guard lock(state_->inner_mutex);
            has_api = state_->inner.has_value();
        }
        std::lock_guard lock(state_->clock_mutex);
        if (has_api && std::chrono::steady_clock::now() - state_->last_frame_time >= frame_duration) {
            state_->track_time += frame_duration;
        }
    }
}

namespace {

// Closes every listed channel and every peer; reports each peer as disconnected.
// `stopped` is called for each peer once its pipeline has stopped. Returns how many
// peers there were.
asio::awaitable<std::size_t> disconnect_all_peers(std::shared_ptr<State> state,
                                                  std::function<void()> stopped = nullptr) {
    decltype(state->data_channels) channels;
    {
        std::lock_guard lock(state->channels_mutex);
        channels.swap(state->data_channels);
    }
    // Nothing is written to them from now on; each closes with its connection, after
    // what was queued on it has gone out.
    channels.clear();
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Peer>>> taken;
    {
        std::lock_guard lock(state->peers_mutex);
        taken.swap(state->peers);
    }
    auto events = state->sender();
    for (auto& [id, peer] : taken) {
        if (events) {
            RemoteDesktopServerEvent event{RemoteDesktopServerEvent::ClientDisconnected{id}};
            // Without waiting when there is room: the service drains its queue only after
            // stop() returns, so waiting on a full queue here would wait for ever.
            if (!events->try_send(event)) {
                asio::co_spawn(state->executor, events->send(std::move(event)), asio::detached);
            }
        }
        state->close_peer(peer, true, stopped);
    }
    co_return taken.size();
}

asio::awaitable<void> wait_for_count(std::shared_ptr<BoundedChannel<bool>> signals, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto signal = co_await signals->receive();
        if (!signal) co_return;
    }
}

}  // namespace

asio::awaitable<void> WebRTCServer::stop() {
    log()->info("Shutting down WebRTC server...");
    // The connections are closed while the process still runs: the browsers are told
    // and every pipeline stops before the service goes away. Bounded, in case the stack
    // hangs in a pipeline's shutdown.
    const auto executor = co_await asio::this_coro::executor;
    auto stopped = std::make_shared<BoundedChannel<bool>>(executor, BoundedChannel<bool>::unbounded);
    // Named first: g++ 12 destroys a lambda or std::function temporary in a co_await's
    // full-expression twice.
    std::function<void()> on_stopped = [stopped] {
        bool done = true;
        stopped->try_send(done);
    };
    auto disconnecting = disconnect_all_peers(state_, std::move(on_stopped));
    const std::size_t closing = co_await std::move(disconnecting);
    // The limit closes the channel rather than racing a spawned task in a parallel group:
    // a task that finishes (or is cancelled) before it has run once ends such a group
    // with a crash when the runtime winds down.
    asio::steady_timer limit(executor, stop_time_limit);
    limit.async_wait([stopped](boost::system::error_code ec) {
        if (!ec) stopped->close();
    });
    auto waiting = wait_for_count(stopped, closing);
    co_await std::move(waiting);
    limit.cancel();
    state_->event_sender.store(nullptr);
    log()->info("WebRTC server shutdown complete");
    state_->cancel.request_stop();
}

asio::awaitable<Result<ConnectionReply>> WebRTCServer::add_peer(std::uint64_t client_id,
                                                              const ConnectionRequest& request) {
    const auto* webrtc = std::get_if<ConnectionRequestProtocol::WebRTC>(&request.protocol.value);
    if (!webrtc) co_return fail("Unsupported request for WebRTCServer");
    const ConnectionSettings& settings = request.settings;
    if (!is_ipv4_address(settings.overlay_address)) {
        co_return fail("The overlay address is not an IPv4 address: " + settings.overlay_address);
    }
    if (!state_->sender()) co_return fail("WebRTC server not started");

    // Peers share the profile of the request that set up the current API; a new overlay
    // address ends every peer first. The offer is checked before anything changes.
    std::string profile_level_id = settings.encoder_settings.to_codec_string().substr(std::string_view("avc1.").size());
    bool replace_api = true;
    bool address_changed = false;
    {
        std::lock_guard lock(state_->inner_mutex);
        if (state_->inner) {
            address_changed = state_->inner->overlay_address != settings.overlay_address;
            replace_api = address_changed;
            if (!address_changed) profile_level_id = state_->inner->profile_level_id;
        }
    }
    auto video = choose_video(webrtc->sdp, profile_level_id);
    if (!video) co_return std::unexpected(std::move(video.error()).context("Refused the WebRTC offer"));
    if (address_changed) co_await disconnect_all_peers(state_);
    if (replace_api) {
        std::lock_guard lock(state_->inner_mutex);
        state_->inner = State::Inner{settings.overlay_address, profile_level_id};
    }
    auto ice_addresses = ice_addresses_for(settings.overlay_address);
    if (!ice_addresses) co_return std::unexpected(std::move(ice_addresses.error()));

    auto peer = std::make_shared<Peer>();
    peer->client_id = client_id;
    peer->username = settings.username;
    peer->permissions = settings.permissions;
    peer->executor = state_->executor;
    peer->glib = state_->glib;
    peer->reaper = state_->reaper;
    peer->signals = std::make_shared<PeerSignals>(state_->executor, BoundedChannel<PeerSignal>::unbounded);
    peer->sctp_association_id = 1 + state_->next_sctp_id.fetch_add(1) % 65535;
    std::weak_ptr<State> weak_state = state_;
    peer->on_channel = [weak_state](std::shared_ptr<Peer> owner, const char* label,
                                    std::shared_ptr<GstDataChannel> channel) {
        auto state = weak_state.lock();
        if (!state) return;
        if (std::string_view(label) == input_label) {
            asio::co_spawn(state->executor,
                           handle_input_data_channel(weak_state, std::move(channel), owner->client_id, owner->permissions),
                           rethrow_fault);
        } else {
            // Handed over from the server's executor: the handler must not run on the
            // stack's thread.
            asio::post(state->executor, [handler = state->options.file_transfers, channel = std::move(channel),
                                         permissions = owner->permissions]() mutable {
                handler->handle(std::move(channel), std::move(permissions));
            });
        }
    };
    log()->info("Got peer connection");
    {
        std::lock_guard lock(state_->peers_mutex);
        state_->peers.emplace_back(client_id, peer);
    }
    asio::co_spawn(state_->executor, run_peer_lifecycle(weak_state, peer), rethrow_fault);

    NegotiationPlan plan{webrtc->sdp, *video, std::move(*ice_addresses)};
    auto answer = co_await negotiate_on_loop(state_->glib, peer, std::move(plan));
    Result<std::string> shaped = answer ? shape_answer(*answer, video->payload_type, profile_level_id,
                                                       settings.overlay_address)
                                        : std::unexpected(std::move(answer.error()));
    if (!shaped) {
        // The client never gets an answer, so this peer can never connect; the service
        // does not consume the id of a refused request, so it must not stay listed.
        log()->warn("WebRTC negotiation failed: {}", shaped.error().to_string());
        if (state_->unregister(peer)) state_->close_peer(peer, false);
        co_return std::unexpected(std::move(shaped.error()));
    }
    asio::co_spawn(state_->executor, expire_unconnected(weak_state, peer, state_->options.connect_time_limit),
                   rethrow_fault);
    co_return ConnectionReply::web_rtc(std::move(*shaped), settings.permissions);
}

asio::awaitable<void> WebRTCServer::disconnect_peer(std::uint64_t client_id) {
    std::vector<std::shared_ptr<Peer>> taken;
    {
        std::lock_guard lock(state_->peers_mutex);
        for (auto it = state_->peers.begin(); it != state_->peers.end();) {
            if (it->first == client_id) {
                taken.push_back(std::move(it->second));
                it = state_->peers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& peer : taken) {
        state_->close_peer(peer, true);
        asio::co_spawn(state_->executor, report_disconnected(state_, client_id), rethrow_fault);
    }
    co_return;
}

asio::awaitable<void> WebRTCServer::send_desktop_event(std::optional<std::uint64_t> client_id,
                                                       std::shared_ptr<const DesktopEvent> event) {
    if (!event) co_return;
    if (const auto* frame = std::get_if<DesktopEvent::VideoFrame>(&event->value)) {
        std::chrono::nanoseconds pts{0};
        bool has_api = false;
        {
            std::lock_guard lock(state_->inner_mutex);
            has_api = state_->inner.has_value();
        }
        {
            std::lock_guard lock(state_->clock_mutex);
            pts = state_->track_time;
            if (has_api) state_->track_time += frame_duration;
            state_->last_frame_time = std::chrono::steady_clock::now();
        }
        if (!has_api || frame->data.empty()) co_return;  // an empty sample sends nothing
        // One wrapping of the frame's bytes, shared by every peer's buffer: the bytes
        // are not copied, and the event lives until the last peer has sent them.
        auto* holder = std::make_unique<std::shared_ptr<const DesktopEvent>>(event).release();
        GstMemory* memory = gst_memory_new_wrapped(
            GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(frame->data.data()), frame->data.size(), 0,
            frame->data.size(), holder,
            [](gpointer data) { std::unique_ptr<std::shared_ptr<const DesktopEvent>>(static_cast<std::shared_ptr<const DesktopEvent>*>(data)); });
        const bool key = has_idr(frame->data);
        for (auto& peer : state_->connected_peers()) {
            std::lock_guard lock(peer->media_mutex);
            if (!peer->appsrc) continue;
            if (!peer->pts_origin) peer->pts_origin = pts;
            GstBuffer* buffer = gst_buffer_new();
            gst_buffer_append_memory(buffer, gst_memory_ref(memory));
            GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>((pts - *peer->pts_origin).count());
            GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(frame_duration.count());
            if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            gst_app_src_push_buffer(GST_APP_SRC(peer->appsrc.get()), buffer);
        }
        gst_memory_unref(memory);
        co_return;
    }
    const auto encoded = to_cbor_bytes(*event);
    state_->write_to_input_channels(encoded, client_id);
}

asio::awaitable<void> WebRTCServer::handle_encoder_settings_changed(const EncoderSettings& settings) {
    log()->info("Encoder settings changed, disconnecting all WebRTC peers");
    // Told first, so that a browser can tell a codec change from a failure.
    const DesktopEvent change{DesktopEvent::CodecChange{settings.to_codec_string()}};
    state_->write_to_input_channels(to_cbor_bytes(change));
    co_await disconnect_all_peers(state_);
    std::lock_guard lock(state_->inner_mutex);
    state_->inner.reset();
}

}  // namespace tarnwick
