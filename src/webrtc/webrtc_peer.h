#pragma once

// One WebRTC peer connection and its pipeline. Only the WebRTC server's own source files
// include this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <gst/rtp/gstrtcpbuffer.h>
#include <nice/agent.h>

#include <fmt/format.h>

#include "core/channel.h"
#include "protocol/connection_permission.h"
#include "webrtc/glib_loop.h"
#include "webrtc/gst_data_channel.h"
#include "webrtc/gst_handles.h"
#include "webrtc/reaper.h"
#include "webrtc/sdp.h"
#include "webrtc/server_log.h"
#include "webrtc/webrtc_server.h"

namespace tarnwick::webrtc {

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

}  // namespace tarnwick::webrtc
