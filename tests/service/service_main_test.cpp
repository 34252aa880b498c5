// The orchestrator on a two-thread runtime against stand-ins for the control API, the
// streaming servers and the IPC task, driven through the same queues the real parts use.

#include "service/service_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "controlserver/control_server_event.h"
#include "core/logging.h"
#include "scratch_dir.h"
#include "service_fakes.h"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A client id no test uses: its events mark the point up to which a queue was handled.
constexpr std::uint64_t marker_value = 999999;

// The position of an entry in the list given to start_service names its server: the first becomes
// "s0", the second "s1". Expected call texts and replies are built on those names, so reordering a
// list changes what a test must expect.
struct ServerSpec {
    std::optional<Protocol> accepts;
    Behaviour behaviour = Behaviour::Answers;
};

// Index 0 serves WebRTC and index 1 WebTransport, which is why tests on this set expect "answer
// s0" for the one and "token s1" for the other.
const std::vector<ServerSpec> two_servers = {{Protocol::WebRTC}, {Protocol::WebTransport}};

// Only the protocol and the encoder settings vary. Left out, the settings are default ones, equal
// to the default `initial` of start_service, so such a request causes no settings announcement and
// the log shows just the add_peer calls.
ConnectionRequest request(Protocol protocol, EncoderSettings settings = {}) {
    ConnectionRequest result;
    if (protocol == Protocol::WebRTC) {
        result.protocol.value = ConnectionRequestProtocol::WebRTC{"offer"};
    } else {
        result.protocol.value = ConnectionRequestProtocol::WebTransport{};
    }
    result.settings.overlay_address = "203.0.113.5";
    result.settings.username = "ann";
    result.settings.encoder_settings = settings;
    result.settings.permissions = {ConnectionPermission::Control};
    return result;
}

// Any other field keeps its default, so two results can differ only in what the three arguments
// set.
EncoderSettings settings(ColorSpace color_space, Preset preset, std::uint32_t max_bitrate) {
    EncoderSettings result;
    result.color_space = color_space;
    result.preset = preset;
    result.max_bitrate = max_bitrate;
    return result;
}

RemoteDesktopServerEvent connected(std::uint64_t id, std::string username) {
    return {RemoteDesktopServerEvent::ClientConnected{Session{id, std::move(username)}}};
}
RemoteDesktopServerEvent disconnected(std::uint64_t id) { return {RemoteDesktopServerEvent::ClientDisconnected{id}}; }
RemoteDesktopServerEvent key_frame_wanted(std::uint64_t id) { return {RemoteDesktopServerEvent::KeyFrameRequested{id}}; }
// The aggregate takes the event first and the id second, the reverse of this helper's parameters.
RemoteDesktopServerEvent from_client(std::uint64_t id, ClientEvent event) {
    return {RemoteDesktopServerEvent::ClientEventReceived{std::move(event), id}};
}

ClientEvent ctrl_alt_del() { return {ClientEvent::CtrlAltDel{}}; }
ClientEvent read_clipboard() { return {ClientEvent::ReadClipboard{}}; }
ClientEvent write_clipboard(std::string text) { return {ClientEvent::WriteClipboard{{std::move(text)}}}; }
// The direction is fixed to a press, so the log shows "key KeyA down" for key("KeyA").
ClientEvent key(std::string name) { return {InputEvent{KeyboardEvent{std::move(name), Direction::Down}}}; }

CaptureTaskEvent close_session(std::uint64_t id) { return {CaptureTaskEvent::CloseSession{id}}; }
// Without an id the event is meant for all clients and is logged as "all"; with id 2 it is logged
// as "2".
CaptureTaskEvent desktop(std::optional<std::uint64_t> id, DesktopEvent event) {
    return {CaptureTaskEvent::RelayedDesktopEvent{id, std::move(event)}};
}

// Polls for state that has no condition variable to wait on, such as the progress counters of
// send_in_order. The predicate runs once more after the last sleep, so a condition that comes true
// just at the deadline still counts.
template <typename Predicate>
bool eventually(Predicate done) {
    // The steady clock keeps the bound intact when the wall clock is adjusted during a run.
    const auto deadline = std::chrono::steady_clock::now() + time_bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits without taking the value, so the caller still has to call get(). A future that holds an
// exception is ready too, and get() then rethrows it.
template <typename T>
bool ready(std::future<T>& future) {
    return future.wait_for(time_bound) == std::future_status::ready;
}

// Sends in order, each send waiting for room as a real producer does; counts the sends
// that were taken.
template <typename T>
asio::awaitable<std::size_t> send_in_order(std::shared_ptr<BoundedChannel<T>> channel, std::vector<T> values,
                                           std::shared_ptr<std::atomic<std::size_t>> progress) {
    // Both the vector and the channel pointer are taken by value, so they live in the coroutine
    // frame after the function that spawned it has returned.
    std::size_t sent = 0;
    for (auto& value : values) {
        // Suspends while the queue is full. A false result means the value was not taken; the loop
        // then ends and the returned count is smaller than the number of values, which send()
        // reports as failure.
        const bool taken = co_await channel->send(std::move(value));
        if (!taken) break;
        ++sent;
        // Stored only after a send was taken, so a test thread reading the counter meanwhile sees
        // how many values got in, not how many were tried. It is atomic because the coroutine runs
        // on a runtime thread.
        progress->store(sent);
    }
    co_return sent;
}

// The receiver is a by-value parameter so that it stays alive in the coroutine frame until a reply
// comes or the sending end goes away. The second case gives an empty optional, which start_request
// turns into its own text.
asio::awaitable<std::optional<StartConnectionReply>> await_reply(OneShotReceiver<StartConnectionReply> receiver) {
    auto reply = co_await receiver.receive();
    co_return reply;
}

// The prefix is nine characters long, so "12:34:56 [INFO] Service stopped" becomes "[INFO] Service
// stopped". Lines of nine characters or fewer are kept whole, and a file that can't be opened
// gives an empty list.
std::vector<std::string> read_records(const fs::path& file) {
    std::vector<std::string> records;
    std::ifstream in(file);
    // Without the "HH:MM:SS " prefix.
    for (std::string line; std::getline(in, line);) records.push_back(line.size() > 9 ? line.substr(9) : line);
    return records;
}

// Keeps the order and the repeats of `lines`. Comparing the result with `wanted` itself therefore
// checks that the records came in that order and once each, while unrelated records in between are
// ignored.
std::vector<std::string> only(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
        if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) kept.push_back(line);
    }
    return kept;
}

// Serves both as the filter for only() and as the expected result, so the order here is the order
// in which the service must log these records.
const std::vector<std::string> shutdown_records = {
    "[INFO] Stopping remote desktop servers", "[INFO] Stopping IPC task",
    "[INFO] Service stopping, waiting for tasks to finish", "[INFO] Service stopped"};

class ServiceMainTest : public ::testing::Test {
protected:
    // Runs before any service starts, so start-up records reach the file too. A fatal failure here
    // makes GoogleTest skip the test body but still run TearDown.
    void SetUp() override {
        ASSERT_TRUE(logging::install_file_logger(log_file()).has_value());
    }

    void TearDown() override {
        // stop_ is null if start_service was never reached, and service_ is no longer valid once
        // finished() has taken its result. A test that ended the service itself therefore skips
        // this block, while one that failed halfway still gets a shutdown here, while the runtime
        // threads can carry it out.
        if (stop_ && service_.valid()) {
            stop_->request_stop();
            EXPECT_TRUE(finished()) << "the service did not stop";
        }
        // The order matters: with the guard gone and the context stopped, run() returns even if
        // work is pending, so the joins can end. The threads must be joined before the fixture
        // goes, because they use io_ and destroying a joinable std::thread terminates the process.
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    fs::path log_file() const { return dir_ / "service.log"; }

    // Runs service_main over fresh stand-ins and waits until it reports running and
    // every stand-in holds its queue.
    void start_service(const std::vector<ServerSpec>& specs = two_servers, EncoderSettings initial = {}) {
        calls_ = std::make_shared<CallLog>();
        ServiceParts parts;
        // List order, server name and index in servers_ all come from the same i, so servers_[0]
        // is the one that logs as "s0". The fixture keeps its own pointers in order to call
        // release() and read recorded events later.
        for (std::size_t i = 0; i < specs.size(); ++i) {
            servers_.push_back(std::make_shared<FakeServer>("s" + std::to_string(i), specs[i].accepts, specs[i].behaviour,
                                                            calls_, io_.get_executor()));
            parts.streaming_servers.push_back(servers_.back());
        }
        ipc_ = std::make_shared<FakeIPCTask>(initial, calls_);
        control_ = std::make_shared<FakeControlApi>(calls_, io_.get_executor());
        parts.control_server = control_;
        parts.ipc_task = ipc_;
        // Returning true tells the orchestrator that the sequence was performed; false makes it
        // pass the event on to capture. The flag is copied here, so changing sas_as_keys_ after
        // this point has no effect.
        parts.send_sas = [calls = calls_, keys = sas_as_keys_] {
            calls->add("send_sas");
            return !keys;
        };
        parts.report_running = [calls = calls_] { calls->add("report_running"); };
        parts.report_stopped = [calls = calls_] { calls->add("report_stopped"); };
        // Shared with service_main, so a test can request the stop from its own thread and check
        // afterwards whether one was ever requested.
        stop_ = std::make_shared<StopSource>(io_.get_executor());

        // Only queues the coroutine: it starts running once the threads below enter run(). An
        // exception that leaves service_main is stored in the future and comes out of finished().
        service_ = asio::co_spawn(io_, service_main(std::move(parts), stop_), asio::use_future);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

        // A failed ASSERT returns from this helper only, not from the test, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE. Without that they would go on with null queues.
        ASSERT_TRUE(calls_->wait_for("report_running"));
        control_events_ = control_->events();
        ASSERT_NE(control_events_, nullptr);
        capture_events_ = ipc_->capture_events();
        ASSERT_NE(capture_events_, nullptr);
        for (const auto& server : servers_) {
            auto events = server->events();
            ASSERT_NE(events, nullptr);
            // The first server's queue is kept and the others are compared with it. With an empty
            // server list server_events_ stays null, so such a test must not send server events.
            if (!server_events_) server_events_ = events;
            EXPECT_EQ(events, server_events_) << "the servers report through one queue";
        }
    }

    // On success get() consumes the future and rethrows anything service_main threw. The future is
    // invalid after that, so a test calls this once; TearDown checks valid() for the same reason.
    bool finished() {
        if (!ready(service_)) return false;
        service_.get();
        return true;
    }

    // Tests take a mark from calls_->size(), act, and compare the whole tail, so an unexpected
    // extra call fails them as much as a lost one. A mark past the end is clamped and gives an
    // empty list.
    std::vector<std::string> calls_from(std::size_t mark) const {
        auto calls = calls_->snapshot();
        return {calls.begin() + static_cast<std::ptrdiff_t>(std::min(mark, calls.size())), calls.end()};
    }

    // The sends run on the runtime, so the test thread stays free while they wait for room in a
    // full queue. The future holds how many were taken; a caller that wants to watch them go in
    // passes its own counter.
    template <typename T>
    std::future<std::size_t> produce(std::shared_ptr<BoundedChannel<T>> channel, std::vector<T> values,
                                     std::shared_ptr<std::atomic<std::size_t>> progress =
                                         std::make_shared<std::atomic<std::size_t>>(0)) {
        return asio::co_spawn(io_, send_in_order(std::move(channel), std::move(values), std::move(progress)),
                              asio::use_future);
    }

    template <typename T>
    bool send(std::shared_ptr<BoundedChannel<T>> channel, std::vector<T> values) {
        // Read before the vector is moved from in the next statement.
        const std::size_t count = values.size();
        auto sent = produce(std::move(channel), std::move(values));
        // True means that the queue took each value in time, not that the orchestrator has handled
        // them. Use the handle_ helpers or wait on the log for that.
        return ready(sent) && sent.get() == count;
    }

    // Sends a start request; the future holds the reply, or nothing if none will come.
    std::future<std::optional<StartConnectionReply>> send_start_request(ConnectionRequest start) {
        // The one-shot pair links this request to its reply: the sender travels inside the event,
        // and the receiver moves into a coroutine whose future the caller gets.
        auto [sender, receiver] = make_one_shot<StartConnectionReply>(io_.get_executor());
        auto reply = asio::co_spawn(io_, await_reply(std::move(receiver)), asio::use_future);
        // push_back moves the event in, whereas a braced initialiser list would copy it together
        // with its sender.
        std::vector<ControlServerEvent> events;
        events.push_back(ControlServerEvent{StartConnectionRequest{std::move(start), std::move(sender)}});
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
        EXPECT_TRUE(send(control_events_, std::move(events)));
        return reply;
    }

    // The reply to a start request, as describe() shows it.
    std::string start_request(ConnectionRequest start) {
        // The three outcomes give different texts: "no reply" after time_bound, "reply channel
        // dropped" when the sender went away unused, and otherwise the reply itself. A failed
        // comparison thus shows which one happened.
        auto reply = send_start_request(std::move(start));
        if (!ready(reply)) return "no reply";
        auto value = reply.get();
        return value ? describe(*value) : "reply channel dropped";
    }

    // The calls the events caused. A marker event sent after them shows when the
    // orchestrator has handled them all.
    std::vector<std::string> handle_server_events(std::vector<RemoteDesktopServerEvent> events) {
        // Taken before the send, because the orchestrator may handle the first event before send()
        // returns.
        const std::size_t mark = calls_->size();
        // The marker goes through the same queue behind the given events and surfaces as
        // "ipc.send_client_event(999999, read_clipboard)". A clipboard read changes no session
        // state, so the marker doesn't disturb later steps.
        events.push_back(from_client(marker_value, read_clipboard()));
        EXPECT_TRUE(send(server_events_, std::move(events)));
        const std::string marker = "ipc.send_client_event(" + std::to_string(marker_value) + ", read_clipboard)";
        const auto end = calls_->wait_for(marker, mark);
        if (!end) return {"marker never handled"};
        auto calls = calls_->snapshot();
        // Ends just before the marker call, so the marker isn't part of the result. The index
        // found earlier still fits this later snapshot because calls are only appended.
        return {calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.begin() + static_cast<std::ptrdiff_t>(*end)};
    }

    // Works like handle_server_events, but its marker is a close request, which reaches each
    // server in turn. With two servers it waits for "s1.disconnect_peer(999999)" and cuts the
    // result at "s0.disconnect_peer(999999)". Needs at least one server, as the last name is
    // derived from size() - 1.
    std::vector<std::string> handle_capture_events(std::vector<CaptureTaskEvent> events) {
        const std::size_t mark = calls_->size();
        events.push_back(close_session(marker_value));
        EXPECT_TRUE(send(capture_events_, std::move(events)));
        const std::string marker = ".disconnect_peer(" + std::to_string(marker_value) + ")";
        const std::string last_server = "s" + std::to_string(servers_.size() - 1);
        // Waiting for the last server keeps leftover marker calls from landing behind the mark of
        // the next step.
        if (!calls_->wait_for(last_server + marker, mark)) return {"marker never handled"};
        auto calls = calls_->snapshot();
        auto end = std::find(calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end(), "s0" + marker);
        return {calls.begin() + static_cast<std::ptrdiff_t>(mark), end};
    }

    asio::io_context io_{2};
    // Keeps run() from returning while nothing is queued, for example while the test thread is
    // only comparing results. TearDown releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    test::ScratchDir dir_;
    std::shared_ptr<CallLog> calls_;
    // Whether the system's send_sas stand-in has no sequence, as on Linux.
    bool sas_as_keys_ = false;
    std::vector<std::shared_ptr<FakeServer>> servers_;
    std::shared_ptr<FakeIPCTask> ipc_;
    std::shared_ptr<FakeControlApi> control_;
    std::shared_ptr<StopSource> stop_;
    std::shared_ptr<BoundedChannel<ControlServerEvent>> control_events_;
    std::shared_ptr<ServerEventChannel> server_events_;
    std::shared_ptr<CaptureEventChannel> capture_events_;
    // Valid from start_service until finished() takes the result, which is how TearDown knows
    // whether a shutdown is still due.
    std::future<void> service_;
    std::vector<std::thread> threads_;
};

// `asked` is the exact list of calls the request may cause, and `reply` is the text describe()
// gives for the answer. The name becomes part of the test's name, so it is limited to letters,
// digits and underscores.
struct OfferCase {
    const char* name;
    std::vector<ServerSpec> servers;
    Protocol requested;
    std::vector<std::string> asked;
    std::string reply;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OfferCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const OfferCase& offer, std::ostream* out) { *out << offer.name; }

// Adds only the parameter interface, because ServiceMainTest already derives from ::testing::Test
// and TestWithParam would bring in that base a second time.
class StartRequestOffer : public ServiceMainTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(StartRequestOffer, GoesToTheServingServersInListOrderUntilOneAccepts) {
    const OfferCase& offer = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service(offer.servers));

    const std::size_t mark = calls_->size();
    EXPECT_EQ(start_request(request(offer.requested)), offer.reply);
    EXPECT_EQ(calls_from(mark), offer.asked);
}

// The failure text carries the name given by position: the same spec says "s0 refused" in first
// place and "s2 refused" in third.
const ServerSpec refusing_webrtc{Protocol::WebRTC, Behaviour::Refuses};

// In refusal_falls_through s0 refuses, s1 serves nothing and is skipped, and s2 is offered the
// same client id 0 and answers. When each serving server refuses, the reasons are joined in list
// order with "; " in a 400 reply. With no serving server no add_peer call is made at all.
INSTANTIATE_TEST_SUITE_P(
    Servers, StartRequestOffer,
    ::testing::Values(
        OfferCase{"first_accepts", two_servers, Protocol::WebRTC, {"s0.add_peer(0, webrtc)"}, "answer s0 for 0"},
        OfferCase{"second_accepts", two_servers, Protocol::WebTransport, {"s1.add_peer(0, webtransport)"},
                  "token s1 for 0"},
        OfferCase{"first_acceptance_wins", {{Protocol::WebTransport}, {Protocol::WebTransport}},
                  Protocol::WebTransport, {"s0.add_peer(0, webtransport)"}, "token s0 for 0"},
        OfferCase{"refusal_falls_through",
                  {refusing_webrtc, {std::nullopt}, {Protocol::WebRTC}},
                  Protocol::WebRTC,
                  {"s0.add_peer(0, webrtc)", "s2.add_peer(0, webrtc)"},
                  "answer s2 for 0"},
        OfferCase{"every_refusal_reason", {refusing_webrtc, {Protocol::WebTransport}, refusing_webrtc},
                  Protocol::WebRTC, {"s0.add_peer(0, webrtc)", "s2.add_peer(0, webrtc)"},
                  "400 s0 refused; s2 refused"},
        OfferCase{"nobody_serves_the_protocol", {{Protocol::WebRTC}, {std::nullopt}}, Protocol::WebTransport, {},
                  "400 No streaming server serves WebTransport requests"},
        OfferCase{"no_servers", {}, Protocol::WebRTC, {}, "400 No streaming server serves WebRTC requests"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceMainTest, ServedRequestsConsumeClientIdsWhateverTheirOutcome) {
    ASSERT_NO_FATAL_FAILURE(start_service({refusing_webrtc, {Protocol::WebTransport}, {std::nullopt}}));
    struct Step {
        Protocol protocol;
        std::string reply;
    };
    // The refused request in the middle uses up id 1, so the third request gets id 2. A refusal
    // must not hand its id to the next client.
    const std::vector<Step> steps = {
        {Protocol::WebTransport, "token s1 for 0"},
        {Protocol::WebRTC, "400 s0 refused"},
        {Protocol::WebTransport, "token s1 for 2"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(start_request(request(steps[i].protocol)), steps[i].reply);
    }
}

TEST_F(ServiceMainTest, UnservedRequestsConsumeNoClientId) {
    ASSERT_NO_FATAL_FAILURE(start_service({{Protocol::WebRTC}, {std::nullopt}}));
    const std::string unserved = "400 No streaming server serves WebTransport requests";
    // The unserved requests come before and between the served ones, and the served ones still get
    // 0 and 1: an id is taken only once some server serves the protocol.
    const std::vector<std::pair<Protocol, std::string>> steps = {{Protocol::WebTransport, unserved},
                                                                 {Protocol::WebRTC, "answer s0 for 0"},
                                                                 {Protocol::WebTransport, unserved},
                                                                 {Protocol::WebRTC, "answer s0 for 1"}};
    for (const auto& [protocol, reply] : steps) EXPECT_EQ(start_request(request(protocol)), reply);
}

// s0 holds its add_peer, so the first negotiation stays open while the test drives the other two
// queues and a second start request. The requests use default settings on purpose: a change would
// be announced to s0 as well, which holds those too and would block the loop.
TEST_F(ServiceMainTest, ANegotiationUnderWayHoldsUpNothingElse) {
    ASSERT_NO_FATAL_FAILURE(start_service({{Protocol::WebRTC, Behaviour::Holds}, {Protocol::WebTransport}}));
    const std::size_t mark = calls_->size();
    auto held = send_start_request(request(Protocol::WebRTC));
    // Makes sure that the negotiation has really begun and taken id 0 before the rest is tried.
    ASSERT_TRUE(calls_->wait_for("s0.add_peer(0, webrtc)", mark));

    // Other start requests, the servers' events and video all go on meanwhile.
    EXPECT_EQ(start_request(request(Protocol::WebTransport)), "token s1 for 1");
    EXPECT_EQ(handle_server_events({connected(1, "bob")}),
              (std::vector<std::string>{"ipc.set_session_list([1:bob])", "ipc.send_ipc_message(start_capture)",
                                        "control.set_sessions([1:bob])"}));
    const DesktopEvent frame{FrameContents{{0, 0, 1, 0x65}, true}};
    EXPECT_EQ(handle_capture_events({desktop(std::nullopt, frame)}),
              (std::vector<std::string>{"s0.send_desktop_event(all, video_frame)",
                                        "s1.send_desktop_event(all, video_frame)"}));
    // A zero wait only polls. Timeout proves that the first reply was still open during the steps
    // above, so they didn't run after it.
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

    servers_[0]->release();
    ASSERT_TRUE(ready(held));
    auto answer = held.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "answer s0 for 0");
}

TEST_F(ServiceMainTest, StopWaitsForANegotiationUnderWay) {
    ASSERT_NO_FATAL_FAILURE(start_service({{Protocol::WebRTC, Behaviour::Holds}}));
    auto held = send_start_request(request(Protocol::WebRTC));
    ASSERT_TRUE(calls_->wait_for("s0.add_peer(0, webrtc)"));
    // Taken after the add_peer call was logged, so the tail compared at the end starts with the
    // shutdown.
    const std::size_t mark = calls_->size();
    stop_->request_stop();
    ASSERT_TRUE(calls_->wait_for("s0.stop", mark));
    // This call is expected to stay away, so the wait runs its full length; the short bound
    // replaces time_bound to keep the test quick.
    EXPECT_FALSE(calls_->wait_for("report_stopped", mark, 200ms)) << "stopped with a negotiation under way";
    servers_[0]->release();
    ASSERT_TRUE(finished());
    ASSERT_TRUE(ready(held));
    // The "done" entry shows where the held add_peer ended: after the servers were told to stop,
    // but before the IPC task is stopped and the stop is reported.
    EXPECT_EQ(calls_from(mark), (std::vector<std::string>{"control.stop", "s0.stop", "s0.add_peer(0, webrtc) done",
                                                          "ipc.stop", "report_stopped"}));
}

TEST_F(ServiceMainTest, ReplyToACallerThatGaveUpIsDroppedAndTheIdStaysConsumed) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    {
        // The pair is made by hand rather than through send_start_request, because that helper
        // would keep the receiver alive in a coroutine.
        auto [sender, receiver] = make_one_shot<StartConnectionReply>(io_.get_executor());
        std::vector<ControlServerEvent> events;
        events.push_back(ControlServerEvent{StartConnectionRequest{request(Protocol::WebRTC), std::move(sender)}});
        // The caller is gone before the orchestrator answers.
        { auto gone = std::move(receiver); }
        ASSERT_TRUE(send(control_events_, std::move(events)));
    }
    // Id 0 went to the request whose caller has gone, so this one gets 1.
    EXPECT_EQ(start_request(request(Protocol::WebRTC)), "answer s0 for 1");
    // Searches the log from its start: the server was asked although nobody waited for the answer.
    // It waits instead of looking once, since negotiations run beside the loop and this call may
    // be logged late.
    EXPECT_TRUE(calls_->wait_for("s0.add_peer(0, webrtc)"));
}

// `announced` says whether `wanted` differs from initial_settings, and so whether the IPC task and
// the servers must hear of it.
struct SettingsCase {
    const char* name;
    EncoderSettings wanted;
    bool announced;
};

void PrintTo(const SettingsCase& change, std::ostream* out) { *out << change.name; }

class EncoderSettingsChange : public ServiceMainTest, public ::testing::WithParamInterface<SettingsCase> {};

const EncoderSettings initial_settings = settings(ColorSpace::Yuv420, Preset::Normal, 2500);

TEST_P(EncoderSettingsChange, IsAnnouncedBeforeTheOfferOnlyWhenAFieldDiffers) {
    const SettingsCase& change = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service(two_servers, initial_settings));

    const std::size_t mark = calls_->size();
    // The reply is the same in each case; only the calls logged before add_peer tell a change from
    // no change.
    EXPECT_EQ(start_request(request(Protocol::WebTransport, change.wanted)), "token s1 for 0");
    std::vector<std::string> expected;
    // The IPC task comes first, then each server in list order, including s0, which doesn't serve
    // this request. The offer follows last, so the accepting server already knows the new settings
    // when the client is added.
    if (change.announced) {
        const std::string text = describe(change.wanted);
        expected = {"ipc.set_encoder_settings(" + text + ")",
                    "s0.handle_encoder_settings_changed(" + text + ")",
                    "s1.handle_encoder_settings_changed(" + text + ")"};
    }
    expected.push_back("s1.add_peer(0, webtransport)");
    EXPECT_EQ(calls_from(mark), expected);
    // Holds in the unannounced case too, since the wanted settings then equal those already in
    // force.
    EXPECT_EQ(*ipc_->encoder_settings(), change.wanted);
}

// Each changed case differs from initial_settings in exactly one field, such as a bitrate of 8000
// against 2500, so a comparison that left out one of the three fields would fail one of them.
INSTANTIATE_TEST_SUITE_P(
    Fields, EncoderSettingsChange,
    ::testing::Values(SettingsCase{"equal", initial_settings, false},
                      SettingsCase{"max_bitrate", settings(ColorSpace::Yuv420, Preset::Normal, 8000), true},
                      SettingsCase{"color_space", settings(ColorSpace::Yuv444, Preset::Normal, 2500), true},
                      SettingsCase{"preset", settings(ColorSpace::Yuv420, Preset::HighQuality, 2500), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceMainTest, EachNewEncodingIsAnnouncedAndTheLatestStaysInForce) {
    ASSERT_NO_FATAL_FAILURE(start_service(two_servers, initial_settings));
    const EncoderSettings first = settings(ColorSpace::Yuv444, Preset::Fast, 4000);
    const EncoderSettings second = settings(ColorSpace::Yuv422, Preset::HighQuality, 9000);
    // The calls expected for one change with two servers; the tests below append the add_peer call
    // that must come after them.
    auto announced = [](const EncoderSettings& s) {
        return std::vector<std::string>{"ipc.set_encoder_settings(" + describe(s) + ")",
                                        "s0.handle_encoder_settings_changed(" + describe(s) + ")",
                                        "s1.handle_encoder_settings_changed(" + describe(s) + ")"};
    };

    std::size_t mark = calls_->size();
    EXPECT_EQ(start_request(request(Protocol::WebRTC, first)), "answer s0 for 0");
    auto expected = announced(first);
    expected.push_back("s0.add_peer(0, webrtc)");
    EXPECT_EQ(calls_from(mark), expected);

    mark = calls_->size();
    EXPECT_EQ(start_request(request(Protocol::WebRTC, second)), "answer s0 for 1");
    expected = announced(second);
    expected.push_back("s0.add_peer(1, webrtc)");
    EXPECT_EQ(calls_from(mark), expected);

    // The third request repeats the second one's settings. They differ from the initial ones but
    // match those in force, so only add_peer is logged: the comparison is made with the latest
    // settings.
    mark = calls_->size();
    EXPECT_EQ(start_request(request(Protocol::WebRTC, second)), "answer s0 for 2");
    EXPECT_EQ(calls_from(mark), std::vector<std::string>{"s0.add_peer(2, webrtc)"});
    EXPECT_EQ(*ipc_->encoder_settings(), second);
}

TEST_F(ServiceMainTest, SessionListDrivesCaptureDemandAndTheControlServersCopy) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    struct Step {
        RemoteDesktopServerEvent event;
        std::vector<std::string> calls;
    };
    // One service runs through the whole script, so each step builds on the sessions left by the
    // steps before it and can't be moved or removed alone. The first session starts capture, a
    // further one asks for a key frame because capture is already running, and the last one to go
    // stops it.
    const std::vector<Step> script = {
        {connected(0, "ann"),
         {"ipc.set_session_list([0:ann])", "ipc.send_ipc_message(start_capture)", "control.set_sessions([0:ann])"}},
        {connected(1, "bob"),
         {"ipc.set_session_list([0:ann 1:bob])", "ipc.send_ipc_message(request_key_frame)",
          "control.set_sessions([0:ann 1:bob])"}},
        // A session that lost pictures gets a key frame; an id nobody holds gets nothing.
        {key_frame_wanted(1), {"ipc.send_ipc_message(request_key_frame)"}},
        {key_frame_wanted(7), {}},
        // An id nobody holds: the list goes out unchanged, the control server keeps its copy.
        {disconnected(7), {"ipc.set_session_list([0:ann 1:bob])"}},
        {disconnected(0), {"ipc.set_session_list([1:bob])", "control.set_sessions([1:bob])"}},
        {connected(2, "cy"),
         {"ipc.set_session_list([1:bob 2:cy])", "ipc.send_ipc_message(request_key_frame)",
          "control.set_sessions([1:bob 2:cy])"}},
        {disconnected(1), {"ipc.set_session_list([2:cy])", "control.set_sessions([2:cy])"}},
        {disconnected(2),
         {"ipc.set_session_list([])", "ipc.send_ipc_message(stop_capture)", "control.set_sessions([])"}},
        // Unknown while empty: capture is told to stop again, the count did not change.
        {disconnected(2), {"ipc.set_session_list([])", "ipc.send_ipc_message(stop_capture)"}},
        {connected(5, "dee"),
         {"ipc.set_session_list([5:dee])", "ipc.send_ipc_message(start_capture)", "control.set_sessions([5:dee])"}},
        {connected(5, "eve"),
         {"ipc.set_session_list([5:dee 5:eve])", "ipc.send_ipc_message(request_key_frame)",
          "control.set_sessions([5:dee 5:eve])"}},
        // Every session with the id goes.
        {disconnected(5),
         {"ipc.set_session_list([])", "ipc.send_ipc_message(stop_capture)", "control.set_sessions([])"}},
    };
    for (std::size_t i = 0; i < script.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(handle_server_events({script[i].event}), script[i].calls);
    }
    const auto records = read_records(log_file());
    // Looks at one known and one unknown id: the disconnect of 7 is logged although no session has
    // it.
    EXPECT_EQ(only(records, {"[INFO] Got ClientConnected from remote desktop server (id: 0)",
                             "[INFO] Got ClientDisconnected from remote desktop server (id: 7)"}),
              (std::vector<std::string>{"[INFO] Got ClientConnected from remote desktop server (id: 0)",
                                        "[INFO] Got ClientDisconnected from remote desktop server (id: 7)"}));
}

TEST_F(ServiceMainTest, CtrlAltDelIsPerformedByTheServiceAndOtherClientEventsGoToCapture) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    // The five events are sent as one batch from two clients, so the result also shows that the
    // order across clients is kept. send_sas carries no client id, which is why both requests look
    // the same in the log.
    EXPECT_EQ(handle_server_events({from_client(3, ctrl_alt_del()), from_client(3, read_clipboard()),
                                    from_client(4, write_clipboard("hi")), from_client(3, key("KeyA")),
                                    from_client(4, ctrl_alt_del())}),
              (std::vector<std::string>{"send_sas", "ipc.send_client_event(3, read_clipboard)",
                                        "ipc.send_client_event(4, write_clipboard 'hi')",
                                        "ipc.send_client_event(3, key KeyA down)", "send_sas"}));
    const auto records = read_records(log_file());
    EXPECT_EQ(std::count(records.begin(), records.end(), "[INFO] Sending Ctrl-Alt-Del"), 2);
}

TEST_F(ServiceMainTest, CtrlAltDelGoesToCaptureAsKeysWhereTheSystemHasNoSequence) {
    sas_as_keys_ = true;
    ASSERT_NO_FATAL_FAILURE(start_service());
    // send_sas is still tried first; only its false result sends the event on to capture.
    EXPECT_EQ(handle_server_events({from_client(3, ctrl_alt_del())}),
              (std::vector<std::string>{"send_sas", "ipc.send_client_event(3, ctrl_alt_del)"}));
}

TEST_F(ServiceMainTest, CaptureEventsReachEveryServerInListOrder) {
    // The third server accepts no start requests but is still expected to get each capture event:
    // what a server serves only matters for offers.
    ASSERT_NO_FATAL_FAILURE(start_service({{Protocol::WebRTC}, {Protocol::WebTransport}, {std::nullopt}}));
    const DesktopEvent cursor{CursorPositionContents{10, 20, true}};
    const DesktopEvent frame{FrameContents{{0, 0, 1, 0x65}, true}};

    EXPECT_EQ(handle_capture_events({close_session(4), desktop(2, cursor), desktop(std::nullopt, frame)}),
              (std::vector<std::string>{
                  "s0.disconnect_peer(4)", "s1.disconnect_peer(4)", "s2.disconnect_peer(4)",
                  "s0.send_desktop_event(2, cursor_position)", "s1.send_desktop_event(2, cursor_position)",
                  "s2.send_desktop_event(2, cursor_position)", "s0.send_desktop_event(all, video_frame)",
                  "s1.send_desktop_event(all, video_frame)", "s2.send_desktop_event(all, video_frame)"}));

    // One shared copy per event, not one per server.
    const auto first = servers_[0]->desktop_events();
    // Two, not three: close_session and the marker are closes and don't count as desktop events.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(*first[0], cursor);
    EXPECT_EQ(*first[1], frame);
    for (std::size_t s = 1; s < servers_.size(); ++s) {
        const auto events = servers_[s]->desktop_events();
        ASSERT_EQ(events.size(), 2u);
        // Compares addresses, not contents, since equal copies would pass a comparison by value.
        EXPECT_EQ(events[0].get(), first[0].get()) << "server " << s;
        EXPECT_EQ(events[1].get(), first[1].get()) << "server " << s;
    }
}

TEST_F(ServiceMainTest, StopWithClientsConnectedShutsDownInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_EQ(start_request(request(Protocol::WebRTC)), "answer s0 for 0");
    // Three calls are the session list, start_capture and the control server's copy, so a client
    // is connected and capture is running when the stop comes.
    ASSERT_EQ(handle_server_events({connected(0, "ann")}).size(), 3u);

    const std::size_t mark = calls_->size();
    stop_->request_stop();
    ASSERT_TRUE(finished());
    // The exact list also shows that the shutdown sends no session list and no stop_capture for
    // the client still connected.
    EXPECT_EQ(calls_from(mark),
              (std::vector<std::string>{"control.stop", "s0.stop", "s1.stop", "ipc.stop", "report_stopped"}));
    // Returned only after joining the servers' and the control API's tasks.
    EXPECT_TRUE(servers_[0]->start_finished());
    EXPECT_TRUE(servers_[1]->start_finished());
    EXPECT_TRUE(control_->start_finished());

    const auto calls = calls_->snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "report_running"), 1);
    // A missing "ipc.start" is found at the end of the log, whose index is not less than any
    // other, so the check fails in that case as well.
    EXPECT_LT(std::find(calls.begin(), calls.end(), "ipc.start") - calls.begin(),
              std::find(calls.begin(), calls.end(), "report_running") - calls.begin());
    EXPECT_EQ(only(read_records(log_file()), shutdown_records), shutdown_records);
}

enum class Queue { Control, Server, Capture };

void PrintTo(Queue queue, std::ostream* out) {
    *out << (queue == Queue::Control ? "control" : queue == Queue::Server ? "server" : "capture");
}

class QueueClosed : public ServiceMainTest, public ::testing::WithParamInterface<Queue> {};

// Closing any one of the three queues is enough to end the loop, with the same calls and log
// records as a requested stop.
TEST_P(QueueClosed, EndsTheLoopWithTheNormalShutdown) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::size_t mark = calls_->size();
    switch (GetParam()) {
        case Queue::Control: control_events_->close(); break;
        case Queue::Server: server_events_->close(); break;
        case Queue::Capture: capture_events_->close(); break;
    }
    ASSERT_TRUE(finished()) << "the loop did not end";
    // Nobody requested a stop, neither the test nor the service itself, so the closed queue alone
    // ended the loop.
    EXPECT_FALSE(stop_->stop_requested());
    EXPECT_EQ(calls_from(mark),
              (std::vector<std::string>{"control.stop", "s0.stop", "s1.stop", "ipc.stop", "report_stopped"}));
    EXPECT_EQ(only(read_records(log_file()), shutdown_records), shutdown_records);
}

INSTANTIATE_TEST_SUITE_P(Queues, QueueClosed, ::testing::Values(Queue::Control, Queue::Server, Queue::Capture),
                         [](const auto& info) {
                             return info.param == Queue::Control  ? "control"
                                    : info.param == Queue::Server ? "server"
                                                                  : "capture";
                         });

// s0 holds a settings announcement, which blocks the loop itself, while two producers send 40
// events each into queues that can't take that many. After release() nothing may be lost or
// reordered within a queue, and the two queues must be served in turns.
TEST_F(ServiceMainTest, EventsQueuedBehindASlowStepAreAllHandledInOrderAndFairly) {
    ASSERT_NO_FATAL_FAILURE(start_service({{Protocol::WebRTC, Behaviour::Holds}, {Protocol::WebTransport}},
                                          initial_settings));
    constexpr std::size_t per_burst = 40;
    // With a burst that fits into the queue the producers would never have to wait, and the test
    // would prove nothing about full queues.
    static_assert(per_burst > service_event_capacity);

    // A new encoding is announced on the loop itself; this one is held there.
    const EncoderSettings wanted = settings(ColorSpace::Yuv444, Preset::Normal, 2500);
    const std::string announce = "s0.handle_encoder_settings_changed(" + describe(wanted) + ")";
    auto reply = send_start_request(request(Protocol::WebTransport, wanted));
    const auto held = calls_->wait_for(announce);
    ASSERT_TRUE(held);
    // The held call itself is entry 0 of the tail read later.
    const std::size_t mark = *held;

    // Client ids run from 0 to 39 and closed ids from 100 to 139, so a log entry shows which queue
    // it came from and its place in the burst.
    std::vector<RemoteDesktopServerEvent> server_events;
    std::vector<CaptureTaskEvent> capture_events;
    for (std::size_t i = 0; i < per_burst; ++i) {
        server_events.push_back(from_client(i, write_clipboard(std::to_string(i))));
        capture_events.push_back(close_session(100 + i));
    }
    auto server_progress = std::make_shared<std::atomic<std::size_t>>(0);
    auto capture_progress = std::make_shared<std::atomic<std::size_t>>(0);
    auto servers_sent = produce(server_events_, std::move(server_events), server_progress);
    auto captures_sent = produce(capture_events_, std::move(capture_events), capture_progress);

    // Both queues fill up while the orchestrator is held (each queue's reader may hold
    // one more event in hand and one more may wait in the loop's own channel); then the
    // producers wait for room.
    ASSERT_TRUE(eventually([&] {
        return server_progress->load() >= service_event_capacity && capture_progress->load() >= service_event_capacity;
    })) << "sent " << server_progress->load() << " server and " << capture_progress->load() << " capture events";
    EXPECT_LE(server_progress->load(), service_event_capacity + 2);
    EXPECT_LE(capture_progress->load(), service_event_capacity + 2);
    // The held announcement must still be the last entry, so the log is exactly one longer than
    // its index.
    EXPECT_EQ(calls_->size(), *held + 1) << "an event was handled while the announcement was";

    servers_[0]->release();
    ASSERT_TRUE(ready(reply));
    auto answer = reply.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "token s1 for 0");
    ASSERT_TRUE(ready(servers_sent));
    ASSERT_TRUE(ready(captures_sent));
    EXPECT_EQ(servers_sent.get(), per_burst);
    EXPECT_EQ(captures_sent.get(), per_burst);
    // The announcement's end, s1's announcement and add_peer, then the bursts.
    constexpr std::size_t before_bursts = 4;
    // One call per client event and two per close, one for each server: 4 + 40 + 80 = 124 calls
    // from the mark on.
    ASSERT_TRUE(calls_->wait_for_size(mark + before_bursts + per_burst + 2 * per_burst));

    const auto calls = calls_from(mark);
    ASSERT_GE(calls.size(), before_bursts);
    EXPECT_EQ(calls[1], announce + " done");
    std::vector<std::string> client_events;
    std::vector<std::string> disconnects;
    // The "first" positions start past the end and the "last" ones at zero, so an event kind that
    // never shows up can't pass the two order checks at the end by chance.
    std::size_t last_client_event = 0;
    std::size_t first_disconnect = calls.size();
    std::size_t first_client_event = calls.size();
    std::size_t last_disconnect = 0;
    // Starts behind the held call and its "done" entry. The two s1 calls are skipped by their text
    // and not by position, because add_peer runs beside the loop and may be logged among the
    // bursts.
    for (std::size_t i = 2; i < calls.size(); ++i) {
        if (calls[i].starts_with("s1.handle_encoder") || calls[i].starts_with("s1.add_peer")) continue;
        if (calls[i].starts_with("ipc.send_client_event")) {
            client_events.push_back(calls[i]);
            first_client_event = std::min(first_client_event, i);
            last_client_event = i;
        } else {
            // Anything not recognised above lands here too, so a stray call breaks the comparison
            // with expected_disconnects.
            disconnects.push_back(calls[i]);
            first_disconnect = std::min(first_disconnect, i);
            last_disconnect = i;
        }
    }
    std::vector<std::string> expected_client_events;
    std::vector<std::string> expected_disconnects;
    // Each close gives s0's call and then s1's before the next id, so the expected list also fixes
    // the order between servers.
    for (std::size_t i = 0; i < per_burst; ++i) {
        expected_client_events.push_back("ipc.send_client_event(" + std::to_string(i) + ", write_clipboard '" +
                                         std::to_string(i) + "')");
        expected_disconnects.push_back("s0.disconnect_peer(" + std::to_string(100 + i) + ")");
        expected_disconnects.push_back("s1.disconnect_peer(" + std::to_string(100 + i) + ")");
    }
    EXPECT_EQ(client_events, expected_client_events);
    EXPECT_EQ(disconnects, expected_disconnects);
    // Neither full queue waits for the other to drain: their readers take turns.
    EXPECT_LT(first_disconnect, last_client_event);
    // Together the two checks rule out that one burst ran completely before the other: had the
    // client events all come first, the first disconnect would lie behind the last of them, and
    // the reverse order would fail here.
    EXPECT_LT(first_client_event, last_disconnect);
}

}  // namespace
}  // namespace tarnwick::testing
