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
#include "webrtc/server_log.h"
#include "webrtc/webrtc_peer.h"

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

}  // namespace

// ---------------------------------------------------------------------------------
// The server

void ClosingFileTransferHandler::handle(std::shared_ptr<RawDataChannel> channel, PermissionSet, std::uint64_t) {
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
    std::vector<std::pair<std::uint64_t, std::shared_ptr<WebRTCPeer>>> peers;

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
    void close_peer(const std::shared_ptr<WebRTCPeer>& peer, bool graceful, std::function<void()> stopped = nullptr) {
        glib->invoke([peer, graceful, stopped] { peer->tear_down(graceful, stopped); });
    }

    // Removes `peer` (by identity); false when someone else already did.
    bool unregister(const std::shared_ptr<WebRTCPeer>& peer) {
        std::lock_guard lock(peers_mutex);
        const auto found = std::ranges::find(peers, peer, &std::pair<std::uint64_t, std::shared_ptr<WebRTCPeer>>::second);
        if (found == peers.end()) return false;
        peers.erase(found);
        return true;
    }

    std::vector<std::shared_ptr<WebRTCPeer>> connected_peers() {
        std::vector<std::shared_ptr<WebRTCPeer>> found;
        std::lock_guard lock(peers_mutex);
        for (auto& [id, peer] : peers) {
            if (peer->streaming()) found.push_back(peer);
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
asio::awaitable<void> run_peer_lifecycle(std::weak_ptr<State> weak_state, std::shared_ptr<WebRTCPeer> peer) {
    for (;;) {
        auto signal = co_await peer->next_signal();
        if (!signal) co_return;  // torn down by whoever removed it
        auto state = weak_state.lock();
        if (!state) co_return;
        bool ended = false;
        if (auto* change = std::get_if<GstWebRTCPeerConnectionState>(&signal->value)) {
            log()->info("Peer Connection State has changed: {}", state_name(*change));
            if (*change == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && peer->mark_connected()) {
                RemoteDesktopServerEvent event{
                    RemoteDesktopServerEvent::ClientConnected{Session{peer->client_id(), peer->username()}}};
                co_await send_event(state, std::move(event));
            }
            ended = *change == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED ||
                    *change == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                    *change == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
        } else if (std::holds_alternative<PeerSignal::PictureLost>(signal->value)) {
            if (peer->connected()) {
                RemoteDesktopServerEvent event{RemoteDesktopServerEvent::KeyFrameRequested{peer->client_id()}};
                co_await send_event(state, std::move(event));
            }
        } else {
            ended = true;  // its pipeline failed; logged where it was seen
        }
        if (ended && state->unregister(peer)) {
            state->close_peer(peer, false);
            co_await report_disconnected(state, peer->client_id());
            co_return;
        }
    }
}

// Gives up a peer that has not connected in time, as if its connection had failed.
asio::awaitable<void> expire_unconnected(std::weak_ptr<State> weak_state, std::weak_ptr<WebRTCPeer> weak_peer,
                                         std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = weak_state.lock();
    auto peer = weak_peer.lock();
    if (!state || !peer || peer->connected() || !state->unregister(peer)) co_return;
    log()->warn("WebRTC peer (id: {}) did not connect in time", peer->client_id());
    state->close_peer(peer, false);
    co_await report_disconnected(state, peer->client_id());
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
asio::awaitable<Result<std::string>> negotiate_on_loop(std::shared_ptr<GlibLoop> glib, std::shared_ptr<WebRTCPeer> peer,
                                                       NegotiationPlan plan) {
    const auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<BoundedChannel<Result<std::string>>>(executor, 1);
    glib->invoke([peer, plan = std::move(plan), outcome] {
        peer->start(plan, [outcome](Result<std::string> result) { outcome->try_send(result); });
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
    std::vector<std::pair<std::uint64_t, std::shared_ptr<WebRTCPeer>>> taken;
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

    std::weak_ptr<State> weak_state = state_;
    auto on_channel = [weak_state](const std::shared_ptr<WebRTCPeer>& owner, std::string_view label,
                                   std::shared_ptr<GstDataChannel> channel) {
        auto state = weak_state.lock();
        if (!state) return;
        if (label == input_label) {
            asio::co_spawn(state->executor,
                           handle_input_data_channel(weak_state, std::move(channel), owner->client_id(),
                                                     owner->permissions()),
                           rethrow_fault);
        } else {
            // Handed over from the server's executor: the handler must not run on the
            // stack's thread.
            asio::post(state->executor, [handler = state->options.file_transfers, channel = std::move(channel),
                                         permissions = owner->permissions(), session = owner->client_id()]() mutable {
                handler->handle(std::move(channel), std::move(permissions), session);
            });
        }
    };
    auto peer = std::make_shared<WebRTCPeer>(
        WebRTCPeer::Identity{client_id, settings.username, settings.permissions}, state_->executor, state_->glib,
        state_->reaper, 1 + state_->next_sctp_id.fetch_add(1) % 65535, std::move(on_channel));
    log()->info("Got peer connection");
    {
        std::lock_guard lock(state_->peers_mutex);
        state_->peers.emplace_back(client_id, peer);
    }
    asio::co_spawn(state_->executor, run_peer_lifecycle(weak_state, peer), rethrow_fault);

    NegotiationPlan plan{without_named_candidates(webrtc->sdp), *video, std::move(*ice_addresses)};
    auto answer = co_await negotiate_on_loop(state_->glib, peer, std::move(plan));
    Result<std::string> shaped = answer ? shape_answer(*answer, video->payload_type, profile_level_id,
                                                       settings.overlay_address)
                                        : std::unexpected(std::move(answer.error()));
    if (!shaped) {
        // The client never gets an answer, so this peer can never connect: it must not
        // stay listed. The reason goes back in the refusal, which the service logs (at
        // most once in a while: anyone with a management certificate can cause it).
        if (state_->unregister(peer)) state_->close_peer(peer, false);
        co_return std::unexpected(std::move(shaped.error()));
    }
    asio::co_spawn(state_->executor, expire_unconnected(weak_state, peer, state_->options.connect_time_limit),
                   rethrow_fault);
    co_return ConnectionReply::web_rtc(std::move(*shaped), settings.permissions);
}

asio::awaitable<void> WebRTCServer::disconnect_peer(std::uint64_t client_id) {
    std::vector<std::shared_ptr<WebRTCPeer>> taken;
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
            peer->push_frame(memory, pts, key);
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
