/*
 * Runs IPCTask against a fake launcher that gives it one end of a local socket pair, while the
 * test plays the capture process on the other end. The fixture holds the io_context, the launcher
 * and the task; requests enter through the task's send methods and are carried out as the test
 * runs the io_context. Results are judged by the events read from the kept socket end, the launch
 * and termination counters, and the captured log lines. A task has to be started before it is
 * asked to capture, and each new process is first greeted with the encoder settings and then the
 * session list.
 */
#include "ipc/ipc_task.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "io_driver.h"
#include "ipc/pipe_io.h"
#include "log_capture.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Socket = platform::PipeStream;
using test::complete;
using test::drive_until;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hands out one end of a fresh socket pair per launch and keeps the other, the capture
// process's end, for the test; fails the first `failures` launches.
class FakeLauncher final : public platform::CaptureProcessLauncher {
public:
    explicit FakeLauncher(asio::io_context& io, int failures = 0) : io_(io), failures_(failures) {}

    // Counts the ends the task asks for.
    struct Process final : platform::CaptureProcess {
        // Refers to the launcher's own counter, so the count can still be read after the task has
        // destroyed the process object.
        explicit Process(int& terminations) : terminations(terminations) {}
        void terminate() override { ++terminations; }
        int& terminations;
    };

    asio::awaitable<Result<platform::LaunchedCapture>> launch() override {
        // Counted before the failure check, so failed attempts are included, while capture_ends
        // grows only on success. With three failures, the first connection leaves launches at 4
        // and capture_ends at size 1.
        ++launches;
        if (failures_ > 0) {
            --failures_;
            co_return fail("boom");
        }
        Socket ours(io_);
        auto theirs = std::make_unique<Socket>(io_);
        asio::local::connect_pair(ours, *theirs);
        // Nothing is awaited between the count above and this line, so a test that sees launches
        // rise after a successful launch also finds the matching end stored.
        capture_ends.push_back(std::move(theirs));
        co_return platform::LaunchedCapture{std::move(ours), std::make_unique<Process>(terminations)};
    }

    int launches = 0;
    int terminations = 0;
    // Held by pointer so that a socket keeps its address when the vector grows; CaptureEnd keeps a
    // reference to it.
    std::vector<std::unique_ptr<Socket>> capture_ends;

private:
    asio::io_context& io_;
    int failures_;
};

// The capture process's side of one connection, as the test sees it.
class CaptureEnd {
public:
    // The reader keeps octets it has already taken from the socket, so use one CaptureEnd for the
    // whole of a connection.
    explicit CaptureEnd(Socket& socket) : socket_(socket), reader_(ipc::StreamRef(socket)) {}

    // The next service event; nothing once the service closed its end.
    std::optional<ServiceEvent> next(asio::io_context& io) {
        // The Result fails when the pipe has ended, and the optional inside it is empty when a
        // frame was skipped; both come back as nullopt.
        auto read = complete(io, ipc::read_pipe_event<ServiceEvent>(reader_, [](const Error&) {}));
        if (!read || !*read) return std::nullopt;
        return **read;
    }
    void send(asio::io_context& io, const CaptureTaskEvent& event) {
        auto sent = complete(io, ipc::send_capture_task_event(socket_, event));
        // In a helper, ASSERT_TRUE leaves only the helper: the calling test is marked as failed
        // but goes on.
        ASSERT_TRUE(sent);
    }
    // Adds no length prefix, so the caller spells out the whole frame, malformed ones included.
    void send_raw(const std::vector<std::uint8_t>& bytes) { asio::write(socket_, asio::buffer(bytes)); }

private:
    Socket& socket_;
    ipc::ServiceFrameReader<ipc::StreamRef<Socket>> reader_;
};

// The retry delays are short enough to sit through. A process that ends within ten seconds does
// not count as stable, so its replacement is delayed too.
const RelaunchPolicy quick{.first_retry = 20ms, .last_retry = 40ms, .stable_after = 10s};

struct Fixture {
    explicit Fixture(int failures = 0, RelaunchPolicy policy = quick)
        : launcher(std::make_shared<FakeLauncher>(io, failures)),
          task(std::make_shared<IPCTask>(io.get_executor(), launcher, policy)) {}

    void send(PipeControlMessage message) { task->send_ipc_message(std::move(message)); }
    void start_capture() { send(PipeControlMessage{PipeControlMessage::StartCapture{}}); }
    // Waits on the stored ends and not on launches, which also counts failures. The sizes must be
    // equal, so one connection too many makes this run into the five-second limit and return
    // false.
    bool launched(int count) {
        return drive_until(io, [&] { return launcher->capture_ends.size() == static_cast<std::size_t>(count); }, 5s);
    }

    // Starts the task and asks for capture: true once the process is connected.
    bool start_and_launch() {
        // Starting has to complete first, because a capture request made before it is dropped.
        events = complete(io, task->start());
        start_capture();
        return launched(1);
    }

    // Declared first because the launcher and the task are built from it, and members are
    // destroyed in reverse order, so it is also the last to go.
    asio::io_context io;
    std::shared_ptr<FakeLauncher> launcher;
    std::shared_ptr<IPCTask> task;
    std::shared_ptr<CaptureEventChannel> events;
};

// What a new process should hear first, as no test here changes the encoder settings.
const ServiceEvent default_settings{ServiceEvent::EncoderSettingsUpdate{EncoderSettings{}}};

TEST(IPCTask, DropsRequestsBeforeStartAndGreetsTheFirstProcessWithSettingsThenSessions) {
    Fixture f;
    f.start_capture();  // dropped: no pipe task yet
    const std::vector<Session> sessions{Session{3, "ann"}};
    // Unlike the capture request above, a session list given before the start is kept and turns up
    // in the greeting below.
    f.task->set_session_list(sessions);
    f.events = complete(f.io, f.task->start());
    // An io_context that has stopped returns from run_for at once, so without the restart the 50
    // ms would pass unused and the zero below would prove nothing.
    f.io.restart();
    f.io.run_for(50ms);
    EXPECT_EQ(f.launcher->launches, 0);

    f.start_capture();
    ASSERT_TRUE(f.launched(1));
    CaptureEnd capture(*f.launcher->capture_ends[0]);
    EXPECT_EQ(capture.next(f.io), default_settings);
    EXPECT_EQ(capture.next(f.io), (ServiceEvent{ServiceEvent::SessionList{sessions}}));
}

TEST(IPCTask, RefusesAMessageTheCaptureProcessCouldNotReadAndKeepsTheConnection) {
    Fixture f;
    test::LogCapture logs({"tarnwick::ipctask"});
    ASSERT_TRUE(f.start_and_launch());
    CaptureEnd capture(*f.launcher->capture_ends[0]);
    // These two reads take the greeting, settings and then sessions, off the pipe so that the next
    // event read is the one under test.
    capture.next(f.io);
    capture.next(f.io);

    // Clipboard text just under the limit; wrapped, the message is over it.
    ClientEvent huge{ClientEvent::WriteClipboard{ClipboardContents{std::string(max_message_size - 8, 'x')}}};
    // Measured before the event is moved into the task. The same figure is then expected in the
    // warning.
    const auto size = to_cbor_bytes(ServiceEvent{ServiceEvent::RelayedClientEvent{1, huge}}).size();
    ASSERT_GT(size, max_message_size);
    f.task->send_client_event(1, std::move(huge));
    // A small message sent behind the refused one: when it is the very next event to arrive,
    // nothing of the large one was written and the pipe still works.
    f.send(PipeControlMessage{PipeControlMessage::RequestKeyFrame{}});
    EXPECT_EQ(capture.next(f.io), (ServiceEvent{ServiceEvent::RequestKeyFrame{}}));
    EXPECT_THAT(logs.lines(), Contains(StartsWith("warning Refused to forward a message of " + std::to_string(size) + " octets")));
    EXPECT_EQ(f.launcher->launches, 1);
}

TEST(IPCTask, StopThenStartClosesThePipeAndLaunchesANewProcess) {
    Fixture f;
    ASSERT_TRUE(f.start_and_launch());
    // The io_context does not run between the two requests, so the task finds the start already
    // waiting behind the stop.
    f.send(PipeControlMessage{PipeControlMessage::StopCapture{}});
    f.start_capture();
    ASSERT_TRUE(drive_until(f.io, [&] { return f.launcher->launches == 2; }, 5s));

    CaptureEnd first(*f.launcher->capture_ends[0]);
    // What was written before the close can still be read: settings, then sessions, and only the
    // third read finds the end.
    EXPECT_EQ(first.next(f.io), default_settings);
    first.next(f.io);
    EXPECT_EQ(first.next(f.io), std::nullopt) << "the first pipe should be closed";
    CaptureEnd second(*f.launcher->capture_ends[1]);
    EXPECT_EQ(second.next(f.io), default_settings);
}

TEST(IPCTask, RelaysCaptureEventsAndLogsFramesThatDoNotDecode) {
    Fixture f;
    test::LogCapture logs({"tarnwick::ipctask"});
    ASSERT_TRUE(f.start_and_launch());
    CaptureEnd capture(*f.launcher->capture_ends[0]);
    // A big-endian length of 1 and a one-octet body that is no complete CBOR item.
    capture.send_raw({0, 0, 0, 1, 0xFF});
    // A frame of length zero, with no body to decode. The valid event after it must still get
    // through on the same connection.
    capture.send_raw({0, 0, 0, 0});
    const CaptureTaskEvent close{CaptureTaskEvent::CloseSession{9}};
    capture.send(f.io, close);

    auto relayed = complete(f.io, f.events->receive());
    EXPECT_EQ(relayed, close);
    EXPECT_THAT(logs.lines(), Contains(StartsWith("info Failed to parse IPC event ")));
    EXPECT_EQ(f.launcher->launches, 1);
}

TEST(IPCTask, RetriesAFailedLaunchAfterDelaysThatDoubleUpToTheLast) {
    // The first three launches fail and the fourth succeeds.
    Fixture f(3);
    test::LogCapture logs({"tarnwick::ipctask"});
    f.events = complete(f.io, f.task->start());
    f.start_capture();
    ASSERT_TRUE(drive_until(f.io, [&] { return f.launcher->capture_ends.size() == 1; }, 5s));
    EXPECT_EQ(f.launcher->launches, 4);
    // The delay doubles from 20 to 40 ms; the next doubling would give 80, which last_retry holds
    // at 40. The whole log is compared, so an additional line fails the test as well.
    const std::vector<std::string> expected{
        "error Failed to start capture process: boom", "info Starting a capture process again in 20 ms",
        "error Failed to start capture process: boom", "info Starting a capture process again in 40 ms",
        "error Failed to start capture process: boom", "info Starting a capture process again in 40 ms",
    };
    EXPECT_EQ(logs.lines(), expected);
}

TEST(IPCTask, ReplacesAProcessThatEndedAtOnceAfterADelayAndAStableOneAtOnce) {
    struct Case {
        std::chrono::milliseconds stable_after;
        bool delayed;
    };
    // The process is ended right after its launch in both cases. Under a threshold of 10 s it has
    // not been stable and the 20 ms delay applies; with a threshold of zero, however short a life
    // is long enough and no delay is logged.
    for (const Case c : {Case{10s, true}, Case{0ms, false}}) {
        RelaunchPolicy policy = quick;
        policy.stable_after = c.stable_after;
        Fixture f(0, policy);
        test::LogCapture logs({"tarnwick::ipctask"});
        f.events = complete(f.io, f.task->start());
        f.start_capture();
        ASSERT_TRUE(f.launched(1));
        // Closing the test's end is how the task learns that the process has gone.
        f.launcher->capture_ends[0]->close();
        ASSERT_TRUE(drive_until(f.io, [&] { return f.launcher->launches == 2; }, 5s));
        const bool delayed = logs.count("info Starting a capture process again in 20 ms") == 1;
        EXPECT_EQ(delayed, c.delayed) << "stable after " << c.stable_after.count() << " ms";
    }
}

TEST(IPCTask, NeverWaitsForAProcessThatStoppedReadingAndReplacesIt) {
    RelaunchPolicy policy = quick;
    policy.write_deadline = 300ms;
    Fixture f(0, policy);
    test::LogCapture logs({"tarnwick::ipctask"});
    ASSERT_TRUE(f.start_and_launch());

    // The process reads nothing: its socket fills, and the task's write then waits.
    // Every call returns at once all the same; that is what keeps the service alive.
    const ClientEvent key{InputEvent{KeyboardEvent{"KeyA", Direction::Down}}};
    const ClientEvent move{InputEvent{InputEvent::Mouse{1, 2, MouseEventType{MouseEventType::Move{}}}}};
    // At most 200 rounds of up to 5 ms give about a second of running, well past the 300 ms write
    // deadline. The loop stops early once a replacement is launched.
    for (int round = 0; round < 200 && f.launcher->launches == 1; ++round) {
        for (int i = 0; i < 1000; ++i) f.task->send_client_event(1, i % 2 ? key : move);
        f.task->set_session_list({Session{1, "ann"}});
        f.io.restart();
        f.io.run_for(5ms);
    }
    ASSERT_TRUE(drive_until(f.io, [&] { return f.launcher->launches == 2; }, 5s));
    EXPECT_EQ(logs.count("warning The capture process has not read for 300 ms; replacing it"), 1);
    EXPECT_EQ(f.launcher->terminations, 1);

    // The stalled process finds its pipe closed once it reads again; the new one is greeted.
    auto& first = *f.launcher->capture_ends[0];
    std::vector<char> buffer(1 << 16);
    // The blocking reads first drain what the socket still holds. They come to an end only because
    // the service closed its side, which asio reports as eof.
    boost::system::error_code ended;
    while (!ended) first.read_some(asio::buffer(buffer), ended);
    EXPECT_EQ(ended, asio::error::eof);
    ASSERT_TRUE(f.launched(2));
    CaptureEnd second(*f.launcher->capture_ends[1]);
    // The greeting comes first here too, so input queued for the stalled process is not delivered
    // ahead of it.
    EXPECT_EQ(second.next(f.io), default_settings);
    EXPECT_EQ(second.next(f.io), (ServiceEvent{ServiceEvent::SessionList{{Session{1, "ann"}}}}));
}

}  // namespace
}  // namespace tarnwick
