#pragma once

// One WebRTC peer connection and its pipeline. Only the WebRTC server's own source files
// include this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channel.h"
#include "core/error.h"
#include "protocol/connection_permission.h"
#include "webrtc/glib_loop.h"
#include "webrtc/gst_data_channel.h"
#include "webrtc/gst_handles.h"
#include "webrtc/reaper.h"
#include "webrtc/sdp.h"

namespace tarnwick::webrtc {

// The labels of the data channels a peer takes; any other stays open, unread.
constexpr std::string_view input_label = "input";
constexpr std::string_view file_transfer_label = "file_transfer";

// What the stack tells a peer's lifecycle task, in the order it happened.
struct PeerSignal {
    struct Broken {
        std::string reason;
    };
    // The browser reported lost pictures (PLI or FIR).
    struct PictureLost {};
    std::variant<GstWebRTCPeerConnectionState, Broken, PictureLost> value;
};

// What the negotiation needs.
struct NegotiationPlan {
    std::string offer;
    OfferedVideo video;
    std::vector<std::string> ice_addresses;
};

// One peer connection: its pipeline (appsrc ! rtph264pay ! webrtcbin), the data channels
// the browser opened on it, and what the stack tells about it. The pipeline is built,
// negotiated and torn down on the GLib loop; frames come from the Asio side; the stack's
// callbacks arrive on its own threads. Each of these reaches the state it shares with the
// others under its own lock: the frame source, the ICE stream, the channel list.
class WebRTCPeer : public std::enable_shared_from_this<WebRTCPeer> {
public:
    // Takes each data channel the browser opens with one of the labels above; called on
    // the stack's thread with webrtcbin's lock held, so it must not block.
    using ChannelHandler =
        std::function<void(const std::shared_ptr<WebRTCPeer>&, std::string_view label, std::shared_ptr<GstDataChannel>)>;

    struct Identity {
        std::uint64_t client_id = 0;
        std::string username;
        PermissionSet permissions;
    };

    WebRTCPeer(Identity identity, boost::asio::any_io_executor executor, std::shared_ptr<GlibLoop> glib,
               std::shared_ptr<Reaper> reaper, guint sctp_association_id, ChannelHandler on_channel);
    ~WebRTCPeer();
    WebRTCPeer(const WebRTCPeer&) = delete;
    WebRTCPeer& operator=(const WebRTCPeer&) = delete;

    std::uint64_t client_id() const { return identity_.client_id; }
    const std::string& username() const { return identity_.username; }
    const PermissionSet& permissions() const { return identity_.permissions; }

    // --- from the server's tasks ---

    // The next thing the stack told, or nothing once the peer is torn down.
    boost::asio::awaitable<std::optional<PeerSignal>> next_signal();
    // Records that the connection is up; true the first time only.
    bool mark_connected() { return !connected_.exchange(true); }
    bool connected() const { return connected_; }
    // Connected, with its video linked to the connection: frames reach the browser.
    bool streaming() const { return connected_ && linked_; }
    // Queues one encoded picture at `pts` on the shared track's clock; shares `memory`.
    void push_frame(GstMemory* memory, std::chrono::nanoseconds pts, bool key_frame);

    // --- on the GLib loop ---

    // Builds the pipeline and answers the plan's offer: `done` gets the answer (every
    // local candidate included) or the failure, once, on the GLib loop.
    void start(const NegotiationPlan& plan, std::function<void(Result<std::string>)> done);
    // Stops everything this peer does. Its channels are cut off first, so that nobody
    // uses them once webrtcbin is gone; the pipeline stops on the reaper's thread. When
    // the browser is still there (`graceful`), what was queued for it goes out first.
    // `stopped`, if given, is called once the pipeline stopped.
    void tear_down(bool graceful, std::function<void()> stopped = nullptr);

private:
    // What stopping a pipeline takes.
    struct Disposal {
        ObjectRef<GstElement> pipeline;
        ObjectRef<GObject> agent;
        guint stream_id = 0;
    };

    Result<void> build(const OfferedVideo& video, const std::vector<std::string>& ice_addresses);
    void negotiate(const NegotiationPlan& plan, std::function<void(Result<std::string>)> done);
    void add_video_and_answer(const OfferedVideo& video);
    void apply_answer(GstWebRTCSessionDescription* answer);
    void read_answer();
    void finish(Result<std::string> outcome);
    void link_if_needed();
    void link_to(GstPad* sink);
    void watch_rtcp();
    void ask_for_key_frame();
    Disposal take_disposal();
    static void dispose(Reaper& reaper, Disposal disposal, std::function<void()> stopped = nullptr);
    // Emits a webrtcbin action with a promise; `next` runs on the GLib loop with the
    // reply, unless the stack reported an error, which ends the negotiation.
    template <typename Next, typename Emit>
    void after_promise(const char* step, Next next, Emit emit);

    // The stack's callbacks (its threads unless said otherwise).
    static std::shared_ptr<WebRTCPeer> from(gpointer data);
    static void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data);
    static void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data);
    static void on_pad_added(GstElement*, GstPad* pad, gpointer data);
    static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data);
    static void on_data_channel(GstElement*, GstWebRTCDataChannel* raw_channel, gpointer data);
    static void on_feedback(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer data);
    static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer);
    static gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data);

    const Identity identity_;
    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<GlibLoop> glib_;
    const std::shared_ptr<Reaper> reaper_;
    const guint sctp_association_id_;
    const ChannelHandler on_channel_;
    BoundedChannel<PeerSignal> signals_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> linked_{false};
    std::atomic<std::chrono::steady_clock::rep> last_key_frame_request_{0};

    // Frames: the source, and where this peer's timestamps begin on the shared clock.
    std::mutex media_mutex_;
    ObjectRef<GstElement> appsrc_;
    std::optional<std::chrono::nanoseconds> pts_origin_;

    // GLib loop only.
    ObjectRef<GstElement> pipeline_;
    ObjectRef<GstElement> webrtcbin_;
    ObjectRef<GstElement> payloader_;
    ObjectRef<GObject> rtp_session_;
    std::vector<SignalConnection> connections_;
    SourcePtr bus_watch_;
    SourcePtr gathering_timer_;
    SourcePtr negotiation_timer_;
    std::function<void(Result<std::string>)> negotiated_;
    bool torn_down_ = false;

    // The ICE agent behind webrtcbin and this connection's stream on it: webrtcbin
    // 1.22.0 never releases its ICE object, so the stream's sockets are closed here.
    std::mutex nice_mutex_;
    ObjectRef<GObject> nice_agent_;
    guint nice_stream_id_ = 0;

    std::mutex channels_mutex_;
    std::vector<std::shared_ptr<GstDataChannel>> channels_;
    bool channels_closed_ = false;
};

}  // namespace tarnwick::webrtc
