/*
 * Carries one browser's WebRTC connection from SDP offer to teardown. start builds a GStreamer
 * pipeline, appsrc through an H.264 payloader into webrtcbin, and then negotiates in steps: remote
 * offer, video transceiver, answer, local description, gathered candidates. The steps that wait
 * for a promise go through after_promise, which brings the reply from the stack's thread back to
 * the GLib loop. push_frame feeds pictures in from outside, while callbacks report connection
 * changes, lost pictures and errors through signals_. tear_down cuts the callbacks and then hands
 * the pipeline to the Reaper to be stopped.
 */
#include "webrtc/webrtc_peer.h"

#include <cstring>
#include <utility>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <nice/agent.h>

#include <fmt/format.h>

#include "webrtc/server_log.h"
#include "webrtc/webrtc_server.h"

// g++ 12 reports Asio's coroutine frame allocator and deallocator as mismatched in
// large coroutines (a false positive of that compiler); the pair is Asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnwick::webrtc {

namespace {

// The browser sends no candidates after its offer, and the stack can miss telling that
// gathering ended: the answer is read this long after gathering began in any case.
constexpr unsigned gathering_fallback_ms = 2000;
// A negotiation the stack never completes must not hold the service's start request.
constexpr unsigned negotiation_limit_ms = 10000;
// A frame queue per peer: a peer that cannot keep up loses its oldest frames.
constexpr guint appsrc_max_buffers = 30;
constexpr guint rtp_mtu = 1200;
// Browsers repeat PLIs while they wait; one key frame answers them all.
constexpr std::chrono::milliseconds key_frame_interval{500};

}  // namespace

WebRTCPeer::WebRTCPeer(Identity identity, boost::asio::any_io_executor executor, std::shared_ptr<GlibLoop> glib,
                       std::shared_ptr<Reaper> reaper, guint sctp_association_id, ChannelHandler on_channel)
    : identity_(std::move(identity)),
      executor_(executor),
      glib_(std::move(glib)),
      reaper_(std::move(reaper)),
      sctp_association_id_(sctp_association_id),
      on_channel_(std::move(on_channel)),
      signals_(executor, BoundedChannel<PeerSignal>::unbounded) {}

WebRTCPeer::~WebRTCPeer() {
    // Normally torn down already; never stop a pipeline on the stack's own threads.
    if (pipeline_) dispose(*reaper_, take_disposal());
}

boost::asio::awaitable<std::optional<PeerSignal>> WebRTCPeer::next_signal() { co_return co_await signals_.receive(); }

// Takes its own reference to memory, so the bytes are shared, not copied, and the caller keeps its
// reference. Before build has stored appsrc_ and after tear_down has dropped it, frames are
// discarded. The mutex keeps tear_down from releasing appsrc_ in the middle of a push.
void WebRTCPeer::push_frame(GstMemory* memory, std::chrono::nanoseconds pts, bool key_frame) {
    std::lock_guard lock(media_mutex_);
    if (!appsrc_) return;
    // Times count from this peer's first frame: if that has a pts of 5000 ms, it gets 0, and a
    // frame at 5040 ms gets 40 ms.
    if (!pts_origin_) pts_origin_ = pts;
    GstBuffer* buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, gst_memory_ref(memory));
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>((pts - *pts_origin_).count());
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(WebRTCServer::frame_duration.count());
    if (!key_frame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // Takes ownership of buffer, even when it is not accepted, so no unref may follow.
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
}

// Must run on the GLib loop, where negotiated_ and the timers are used without a lock. When build
// fails, done is called before start returns and negotiated_ is not set; the half-built pipeline
// stays until tear_down or the destructor disposes of it.
void WebRTCPeer::start(const NegotiationPlan& plan, std::function<void(Result<std::string>)> done) {
    auto built = build(plan.video, plan.ice_addresses);
    if (!built) {
        done(std::unexpected(std::move(built.error())));
        return;
    }
    negotiate(plan, std::move(done));
}

// A request inside the interval is dropped without moving the stored time: PLIs at 0, 200 and 600
// ms give key frame requests at 0 and 600 ms.
void WebRTCPeer::ask_for_key_frame() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_key_frame_request_.load();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(key_frame_interval).count();
    if (last != 0 && now - last < interval) return;
    // When two threads get here together, one exchange succeeds and the other returns, so one
    // signal is sent.
    if (!last_key_frame_request_.compare_exchange_strong(last, now)) return;
    PeerSignal signal{PeerSignal::PictureLost{}};
    signals_.try_send(signal);
}

// --- on the GLib loop ---

Result<void> WebRTCPeer::build(const OfferedVideo& video, const std::vector<std::string>& ice_addresses) {
    // Stored in the member at once, so a failure further down still leaves the pipeline where
    // tear_down can dispose of it.
    pipeline_ = ObjectRef<GstElement>::ref(gst_pipeline_new(nullptr));
    auto src = ObjectRef<GstElement>::ref(gst_element_factory_make("appsrc", nullptr));
    payloader_ = ObjectRef<GstElement>::ref(gst_element_factory_make("rtph264pay", nullptr));
    webrtcbin_ = ObjectRef<GstElement>::ref(gst_element_factory_make("webrtcbin", nullptr));
    if (!pipeline_ || !src || !payloader_ || !webrtcbin_) {
        return fail("Missing GStreamer elements (appsrc, rtph264pay and webrtcbin are needed)");
    }
    const CapsPtr caps(
        gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
    // do-timestamp is off because push_frame sets the times itself. max-bytes 0 lifts the byte
    // limit, which leaves the buffer count as the bound.
    g_object_set(src.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps.get(),
                 "max-buffers", static_cast<guint64>(appsrc_max_buffers), "max-bytes", guint64{0}, nullptr);
    gst_util_set_object_arg(G_OBJECT(src.get()), "leaky-type", "downstream");
    // Chosen here so that add_video_and_answer can read it back and announce the same SSRC in the
    // transceiver's caps.
    const guint ssrc = g_random_int();
    // config-interval -1 puts SPS and PPS before every IDR frame, so a browser can start decoding
    // at any of them.
    g_object_set(payloader_.get(), "pt", video.payload_type, "ssrc", ssrc, "mtu", rtp_mtu, "config-interval", -1,
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader_.get()), "aggregate-mode", "zero-latency");
    gst_util_set_object_arg(G_OBJECT(webrtcbin_.get()), "bundle-policy", "max-bundle");
    gst_bin_add_many(GST_BIN(pipeline_.get()), src.get(), payloader_.get(), webrtcbin_.get(), nullptr);
    // Only this half is linked now. The video sink pad of webrtcbin comes with the negotiation,
    // and link_to joins it then.
    if (!gst_element_link(src.get(), payloader_.get())) return fail("Failed to link the H.264 payloader");
    {
        std::lock_guard lock(media_mutex_);
        appsrc_ = std::move(src);
    }

    // ICE: UDP over IPv4 on the chosen addresses only, ports from the fixed range.
    GstWebRTCICE* raw_ice = nullptr;
    g_object_get(webrtcbin_.get(), "ice-agent", &raw_ice, nullptr);
    const auto ice = ObjectRef<GstWebRTCICE>::adopt(raw_ice);
    if (!ice) return fail("webrtcbin has no ICE agent");
    g_object_set(ice.get(), "min-rtp-port", guint(WebRTCServer::first_ice_port), "max-rtp-port",
                 guint(WebRTCServer::last_ice_port), "ice-tcp", FALSE, nullptr);
    for (const auto& address : ice_addresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
        if (!added) log()->warn("ICE refused the local address: {}", address);
    }

    // The handlers hold weak references, so a connected signal does not keep the peer alive.
    std::weak_ptr<WebRTCPeer> self = weak_from_this();
    connections_.push_back(connect_signal(webrtcbin_.get(), "notify::connection-state",
                                         G_CALLBACK(on_connection_state), self));
    connections_.push_back(connect_signal(webrtcbin_.get(), "notify::ice-gathering-state",
                                         G_CALLBACK(on_gathering_state), self));
    connections_.push_back(connect_signal(webrtcbin_.get(), "pad-added", G_CALLBACK(on_pad_added), self));
    connections_.push_back(connect_signal(webrtcbin_.get(), "on-data-channel", G_CALLBACK(on_data_channel), self));
    // Connected before the pipeline plays, so that on_element_added sees the elements webrtcbin
    // adds during negotiation.
    connections_.push_back(connect_signal(pipeline_.get(), "deep-element-added", G_CALLBACK(on_element_added), self));

    const auto bus = ObjectRef<GstBus>::adopt(gst_element_get_bus(pipeline_.get()));
    bus_watch_ = SourcePtr(gst_bus_create_watch(bus.get()));
    g_source_set_callback(bus_watch_.get(), reinterpret_cast<GSourceFunc>(reinterpret_cast<GCallback>(&on_bus_message)),
                          std::make_unique<std::weak_ptr<WebRTCPeer>>(self).release(),
                          [](gpointer data) { std::unique_ptr<std::weak_ptr<WebRTCPeer>>(static_cast<std::weak_ptr<WebRTCPeer>*>(data)); });
    glib_->attach(bus_watch_.get());

    // webrtcbin answers nothing before its task runs, which starts with the pipeline.
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return fail("Failed to start the WebRTC pipeline");
    }
    return {};
}

// The offer in, the answer (every local candidate included) out through `done`,
// called once on the GLib loop.
void WebRTCPeer::negotiate(const NegotiationPlan& plan, std::function<void(Result<std::string>)> done) {
    negotiated_ = std::move(done);
    std::weak_ptr<WebRTCPeer> self = weak_from_this();
    negotiation_timer_ = glib_->schedule(negotiation_limit_ms, [self] {
        if (auto peer = self.lock()) peer->finish(fail("WebRTC negotiation timed out"));
    });

    GstSDPMessage* raw_sdp = nullptr;
    if (gst_sdp_message_new_from_text(plan.offer.c_str(), &raw_sdp) != GST_SDP_OK) {
        gst_sdp_message_free(raw_sdp);
        finish(fail("Failed to parse the SDP offer"));
        return;
    }
    // Takes over raw_sdp, which must not be freed separately from here on.
    const SessionDescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, raw_sdp));
    auto video = plan.video;
    // after_promise runs the emitting lambda before it returns, so that one may capture offer by
    // reference. The continuation runs later and captures only values.
    after_promise("set-remote-description", [self, video](const GstStructure*) {
        if (auto peer = self.lock()) peer->add_video_and_answer(video);
    }, [&](GstPromise* promise) {
        g_signal_emit_by_name(webrtcbin_.get(), "set-remote-description", offer.get(), promise);
    });
}

// Runs once the remote offer is set. The caps name the payload type choose_video picked, which
// steers webrtcbin to that H.264 entry rather than another one the offer lists.
void WebRTCPeer::add_video_and_answer(const OfferedVideo& video) {
    if (torn_down_) return;
    guint ssrc = 0;
    g_object_get(payloader_.get(), "ssrc", &ssrc, nullptr);
    std::string caps_text = fmt::format(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},"
        "packetization-mode=(string)1,ssrc=(uint){}",
        video.payload_type, ssrc);
    // The answer has to use the offer's own id: with id 3 the caps get a field extmap-3 that holds
    // the URI.
    if (video.transport_cc_id) caps_text += fmt::format(",extmap-{}=(string){}", *video.transport_cc_id, transport_cc_uri);
    const CapsPtr caps(gst_caps_from_string(caps_text.c_str()));
    GstWebRTCRTPTransceiver* raw_transceiver = nullptr;
    g_signal_emit_by_name(webrtcbin_.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                          caps.get(), &raw_transceiver);
    const auto transceiver = ObjectRef<GstWebRTCRTPTransceiver>::adopt(raw_transceiver);
    if (!transceiver) return finish(fail("Failed to add the video transceiver"));
    // Lost packets are resent on the browser's request.
    g_object_set(transceiver.get(), "do-nack", TRUE, nullptr);

    std::weak_ptr<WebRTCPeer> self = weak_from_this();
    after_promise("create-answer", [self](const GstStructure* reply) {
        auto peer = self.lock();
        if (!peer || peer->torn_down_) return;
        GstWebRTCSessionDescription* raw_answer = nullptr;
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_answer, nullptr);
        if (!raw_answer) return peer->finish(fail("webrtcbin gave no answer"));
        const SessionDescriptionPtr answer(raw_answer);
        peer->apply_answer(answer.get());
    }, [&](GstPromise* promise) {
        g_signal_emit_by_name(webrtcbin_.get(), "create-answer", nullptr, promise);
    });
}

// The order counts: RTCP is watched and the video linked once the local description is set, and
// then the answer waits for candidates, which are gathered from this step on.
void WebRTCPeer::apply_answer(GstWebRTCSessionDescription* answer) {
    std::weak_ptr<WebRTCPeer> self = weak_from_this();
    after_promise("set-local-description", [self](const GstStructure*) {
        auto peer = self.lock();
        if (!peer || peer->torn_down_) return;
        peer->watch_rtcp();
        peer->link_if_needed();
        peer->gathering_timer_ = peer->glib_->schedule(gathering_fallback_ms, [self] {
            if (auto later = self.lock()) later->read_answer();
        });
        // Gathering may have completed before this continuation reached the loop, so the present
        // state is read as well.
        GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(peer->webrtcbin_.get(), "ice-gathering-state", &gathering, nullptr);
        if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) peer->read_answer();
    }, [&](GstPromise* promise) {
        g_signal_emit_by_name(webrtcbin_.get(), "set-local-description", answer, promise);
    });
}

// Reached from three places: the state notification, the direct check in apply_answer and the
// timer. The first call that gets through empties negotiated_ by way of finish, and later ones
// return here. The description is read again from webrtcbin because the one passed to apply_answer
// was made before gathering and lacks the candidates.
void WebRTCPeer::read_answer() {
    if (torn_down_ || !negotiated_) return;
    GstWebRTCSessionDescription* raw_description = nullptr;
    g_object_get(webrtcbin_.get(), "local-description", &raw_description, nullptr);
    const SessionDescriptionPtr description(raw_description);
    if (!description || !description->sdp) return finish(fail("Failed to get local description"));
    const CharsPtr text(gst_sdp_message_as_text(description->sdp));
    finish(std::string(text.get()));
}

// The single way out of a negotiation. negotiated_ is emptied before done is called, so done runs
// once even if it calls back into the peer, for instance through tear_down.
void WebRTCPeer::finish(Result<std::string> outcome) {
    if (!negotiated_) return;
    auto done = std::exchange(negotiated_, nullptr);
    gathering_timer_.reset();
    negotiation_timer_.reset();
    done(std::move(outcome));
}

// The payloader joins the connection's video sink once webrtcbin made one.
void WebRTCPeer::link_if_needed() {
    if (linked_) return;
    // webrtcbin normally announces it (pad-added); if it has not, ask for it now
    // that negotiation is done.
    const auto pad = ObjectRef<GstPad>::adopt(gst_element_get_static_pad(webrtcbin_.get(), "sink_0"));
    if (pad) link_to(pad.get());
}

// Reached from a stack thread through on_pad_added and from the loop through link_if_needed. The
// exchange lets one of them make the link; after a failure the flag is cleared so that a later
// call can try again.
void WebRTCPeer::link_to(GstPad* sink) {
    if (linked_.exchange(true)) return;
    const auto source = ObjectRef<GstPad>::adopt(gst_element_get_static_pad(payloader_.get(), "src"));
    if (gst_pad_link(source.get(), sink) != GST_PAD_LINK_OK) {
        linked_ = false;
        log()->error("Failed to link the video to the WebRTC connection (id: {})", client_id());
    }
}

// PLI and FIR are logged and ask for a key frame (the encoder sends pictures only when
// the desktop changes, so a lost one would otherwise stay lost on a still desktop);
// receiver reports and bitrate estimates go below the logger's level.
void WebRTCPeer::watch_rtcp() {
    // rtpbin is found by its name inside webrtcbin. Without it or its session 0 the peer runs on,
    // only without key frame requests from RTCP.
    const auto rtpbin = ObjectRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(webrtcbin_.get()), "rtpbin"));
    if (!rtpbin) return;
    GObject* raw_session = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &raw_session);
    rtp_session_ = ObjectRef<GObject>::adopt(raw_session);
    if (!rtp_session_) return;
    std::weak_ptr<WebRTCPeer> self = weak_from_this();
    connections_.push_back(connect_signal(rtp_session_.get(), "on-feedback-rtcp", G_CALLBACK(on_feedback), self));
    if (log()->should_log(spdlog::level::trace)) {
        connections_.push_back(
            connect_signal(rtp_session_.get(), "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), self));
    }
}

// Signals are cut before the elements are released, and the two mutex sections shut out channels
// and frames that other threads may still bring. stopped is called at once when there is no
// pipeline to stop, otherwise on the reaper's thread. A second call reports stopped at once, even
// if the first is still stopping the pipeline.
void WebRTCPeer::tear_down(bool graceful, std::function<void()> stopped) {
    if (torn_down_) {
        if (stopped) stopped();
        return;
    }
    // Set before finish, so that continuations already queued on the loop return instead of
    // touching released elements.
    torn_down_ = true;
    finish(fail("WebRTC peer closed"));
    connections_.clear();
    bus_watch_.reset();
    rtp_session_.reset();
    std::vector<ObjectRef<GstWebRTCDataChannel>> taken;
    {
        std::lock_guard lock(channels_mutex_);
        // on_data_channel may be about to add a channel on another thread; the flag makes it
        // detach that one itself.
        channels_closed_ = true;
        for (auto& channel : channels_) {
            if (auto raw = channel->detach_from_connection()) taken.push_back(std::move(raw));
        }
        channels_.clear();
    }
    {
        std::lock_guard lock(media_mutex_);
        appsrc_.reset();
    }
    signals_.close();
    // The pipeline holds its own references to these elements, so they live on until the reaper
    // frees it.
    payloader_.reset();
    webrtcbin_.reset();
    if (!pipeline_) {
        if (stopped) stopped();
        return;
    }
    // take_disposal is called at once, not when draining ends, so the closure owns the pipeline
    // and the peer may be destroyed meanwhile. The shared_ptr makes the closure copyable, as
    // std::function needs.
    if (graceful && !taken.empty()) {
        // The pipeline runs until the channels were drained and closed.
        drain_and_close(*glib_, std::move(taken),
                        [reaper = reaper_, disposal = std::make_shared<Disposal>(take_disposal()), stopped] {
                            dispose(*reaper, std::move(*disposal), stopped);
                        });
    } else {
        dispose(*reaper_, take_disposal(), std::move(stopped));
    }
}

// Leaves pipeline_ empty, which tells the destructor that nothing is left to stop. The lock is
// needed because on_element_added writes the agent from a stack thread.
WebRTCPeer::Disposal WebRTCPeer::take_disposal() {
    std::lock_guard lock(nice_mutex_);
    return Disposal{std::move(pipeline_), std::move(nice_agent_), nice_stream_id_};
}

// `stopped`, if given, is called on the reaper's thread once the pipeline stopped.
void WebRTCPeer::dispose(Reaper& reaper, Disposal disposal, std::function<void()> stopped) {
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

std::shared_ptr<WebRTCPeer> WebRTCPeer::from(gpointer data) { return static_cast<std::weak_ptr<WebRTCPeer>*>(data)->lock(); }

void WebRTCPeer::on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto peer = from(data);
    if (!peer) return;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    PeerSignal signal{state};
    peer->signals_.try_send(signal);
}

// Moves to the loop, since read_answer uses negotiated_ and the timers, which have no lock.
void WebRTCPeer::on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto peer = from(data);
    if (!peer) return;
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    peer->glib_->invoke([weak = std::weak_ptr<WebRTCPeer>(peer)] {
        if (auto later = weak.lock()) later->read_answer();
    });
}

// With webrtcbin's lock held: nothing here may call back into webrtcbin.
void WebRTCPeer::on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto peer = from(data);
    if (!peer || GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
    peer->link_to(pad);
}

// Each connection's SCTP elements get an association id of their own: two equal
// random ones in one process make both connections hang when they close.
void WebRTCPeer::on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto peer = from(data);
    if (!peer) return;
    const auto* factory = gst_element_get_factory(element);
    if (!factory) return;
    const std::string_view name = GST_OBJECT_NAME(factory);
    if (name == "sctpenc" || name == "sctpdec") {
        g_object_set(element, "sctp-association-id", peer->sctp_association_id_, nullptr);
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
        // take_disposal may read these on the loop at the same time.
        std::lock_guard lock(peer->nice_mutex_);
        peer->nice_agent_ = ObjectRef<GObject>::ref(agent.get());
        peer->nice_stream_id_ = stream_id;
    }
}

// With webrtcbin's lock held; the channel is open and its label known.
void WebRTCPeer::on_data_channel(GstElement*, GstWebRTCDataChannel* raw_channel, gpointer data) {
    auto peer = from(data);
    if (!peer) return;
    gchar* raw_label = nullptr;
    g_object_get(raw_channel, "label", &raw_label, nullptr);
    const CharsPtr label(raw_label);
    if (!label || (std::string_view(label.get()) != input_label && std::string_view(label.get()) != file_transfer_label)) {
        return;  // the stack keeps it open; nothing is read or written on it
    }
    auto channel = std::make_shared<GstDataChannel>(peer->executor_, peer->glib_, ObjectRef<GstWebRTCDataChannel>::ref(raw_channel));
    channel->connect();
    {
        std::lock_guard lock(peer->channels_mutex_);
        // tear_down has already emptied the list, so this channel would be missed; it is detached
        // here and on_channel_ is not told.
        if (peer->channels_closed_) {
            channel->detach_from_connection();
            return;
        }
        peer->channels_.push_back(channel);
    }
    // Called after channels_mutex_ is released, so the handler does not hold up a tear_down that
    // needs that lock.
    peer->on_channel_(peer, label.get(), std::move(channel));
}

void WebRTCPeer::on_feedback(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer data) {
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
            // Example: bytes 5 to 7 of 0x0B, 0xD0 and 0x90 give exponent 2 and mantissa 0x3D090,
            // or 250000, and 250000 shifted left by 2 is 1000000 bit/s.
            const std::uint64_t exponent = map.data[5] >> 2;
            const std::uint64_t mantissa = (std::uint64_t(map.data[5] & 3) << 16) | (map.data[6] << 8) | map.data[7];
            log()->trace("Estimated bitrate: {}", mantissa << exponent);
        }
        gst_buffer_unmap(fci, &map);
    }
}

void WebRTCPeer::on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        // Reads only the first report block of each receiver report; one without blocks has
        // nothing to read.
        if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_RR || gst_rtcp_packet_get_rb_count(&packet) == 0) {
            continue;
        }
        guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
        guint8 fraction = 0;
        gint32 lost = 0;
        gst_rtcp_packet_get_rb(&packet, 0, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
        // Jitter counts ticks of the 90 kHz video clock, so 900 becomes 10.00 ms. The delay counts
        // units of 1/65536 s, so 32768 becomes 500.00 ms.
        log()->trace("RR: jitter: {:.2f} ms, lost: {}, delay: {:.2f} ms", jitter / 90000.0 * 1000.0, lost,
                     dlsr * (1.0 / 65536.0) * 1000.0);
    }
    gst_rtcp_buffer_unmap(&rtcp);
}

// On the GLib loop.
gboolean WebRTCPeer::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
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
    // Only the log line differs: either way the peer is reported as broken.
    if (source && std::string_view(GST_OBJECT_NAME(source)) == "sctpenc") {
        log()->info("WebRTC peer (id: {}) ended its association", peer->client_id());
    } else {
        log()->error("WebRTC peer (id: {}) failed: {}", peer->client_id(), reason);
    }
    PeerSignal signal{PeerSignal::Broken{reason}};
    peer->signals_.try_send(signal);
    return G_SOURCE_CONTINUE;
}

// Runs one asynchronous webrtcbin step. emit starts it with a fresh promise; when the promise
// settles, on whichever thread, the outcome is checked on the GLib loop and next is called with
// the reply. No answer or an error ends the negotiation through finish, so next sees successful
// replies only. If the peer is gone or torn down by then, next is not called.
template <typename Next, typename Emit>
void WebRTCPeer::after_promise(const char* step, Next next, Emit emit) {
    struct Pending {
        std::weak_ptr<WebRTCPeer> peer;
        std::string step;
        Next next;
    };
    // Owned by the promise from release() on, and deleted by its destroy function.
    auto pending = std::make_unique<Pending>(Pending{weak_from_this(), step, std::move(next)});
    const PromisePtr promise(gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            auto peer = pending->peer.lock();
            if (!peer) return;
            // The promise is settled when this function runs, so gst_promise_wait below returns
            // its result without blocking.
            const GstStructure* reply = gst_promise_get_reply(promise);
            // The reply belongs to the promise, which may be gone when the loop gets to it, so a
            // copy travels along. It may be null, and next then gets null.
            StructurePtr copy(reply ? gst_structure_copy(reply) : nullptr);
            // Continued on the loop: the stack's thread must not be kept.
            peer->glib_->invoke([weak = pending->peer, step = pending->step, next = pending->next,
                                reply = std::make_shared<StructurePtr>(std::move(copy)),
                                result = gst_promise_wait(promise)]() mutable {
                auto later = weak.lock();
                // Checked again, since tear_down may have run between the stack's callback and
                // this point.
                if (!later || later->torn_down_) return;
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
    // The local promise reference is dropped after this; the stack keeps its own while it works.
    emit(promise.get());
}

}  // namespace tarnwick::webrtc
