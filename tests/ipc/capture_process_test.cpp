// The built agent as the capture process, launched by the real launcher and served by
// IPCTask in this test process, on a private Xvfb.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "io_driver.h"
#include "ipc/ipc_task.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "xvfb_display.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::complete;
using test::drive_until;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Processes running `executable`.
std::set<pid_t> processes_of(const fs::path& executable) {
    // Matches the target of each /proc/<pid>/exe link, so `executable` must be the absolute path
    // the process was started from. A script shows up as its interpreter, and a process that has
    // ended but is not yet reaped is not found.
    std::set<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read. The error then yields an empty
        // path, which matches nothing, instead of an exception.
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) == executable) found.insert(std::stoi(name));
    }
    return found;
}

// Signal 0 only asks whether the process exists. One that has ended but is not yet reaped still
// does, so this becomes true only after the parent has waited for it. Checking for ESRCH keeps a
// refusal for lack of permission from counting as gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

sockaddr_un unix_address(const fs::path& path) {
    // The zeroed struct and the copy of at most size - 1 bytes keep the path terminated; a longer
    // path would be cut short, which is why the fixture uses a short directory.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// The caller owns the descriptor; -1 means failure. Binding creates the socket file and fails if
// the path already exists, and closing the descriptor later does not remove that file.
int listening_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unix_address(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

fs::path short_directory() {
    // mkdtemp() writes the chosen name over the X's, so it needs a string it may modify.
    std::string pattern = (fs::temp_directory_path() / "tw-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

asio::awaitable<void> launch_into(platform::CaptureProcessLauncher& launcher,
                                  std::optional<Result<platform::LaunchedCapture>>& launched) {
    // Both references are used after the first suspension, so the launcher and `launched` must
    // outlive the coroutine. As long as `launched` is empty, the launch is still going on.
    auto result = co_await launcher.launch();
    launched.emplace(std::move(result));
}

// Gives each test its own display, agent copy, socket directory and io_context. The service side
// runs in this process and only moves on while a test drives io_, so a wait has to go through
// drive_until() or complete(); a plain sleep would stall the launcher too.
class CaptureProcessTest : public ::testing::Test {
protected:
    CaptureProcessTest() {
        fs::create_directory(agent_dir_);
        // A private copy, so that the capture process's log lands in this test's directory.
        std::error_code ec;
        // A hard link has a path of its own in /proc/<pid>/exe, which lets processes_of() tell
        // this test's agents from others; a symbolic link would resolve to the shared binary.
        // Linking fails across file systems, for one, and then the file is copied.
        fs::create_hard_link(TARNWICK_AGENT_EXE, agent_, ec);
        if (ec) fs::copy_file(TARNWICK_AGENT_EXE, agent_);
        ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
        ::unsetenv("XAUTHORITY");
        // As in a desktop session: the capture process's window keeps its runtime files there.
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    ~CaptureProcessTest() override {
        std::error_code ec;
        fs::remove_all(run_dir_, ec);
        // The task goes first, so that it does not launch a replacement for a process killed
        // below. The short run afterwards lets handlers it left on io_ finish; restart() is needed
        // because a context that ran out of work stays stopped.
        task_.reset();
        io_.restart();
        io_.run_for(100ms);
        // Whatever a failed test left running.
        for (const pid_t pid : processes_of(agent_)) ::kill(pid, SIGKILL);
        // Waits before the members are destroyed, so that no agent is still running in the scratch
        // directory or on the display when they go.
        drive_until(io_, [&] { return processes_of(agent_).empty(); }, 5s);
    }

    // Launches the agent, or `executable` in its place.
    std::shared_ptr<platform::CaptureProcessLauncher> launcher(std::chrono::milliseconds timeout = 5s,
                                                               const fs::path& executable = {}) {
        return platform::make_capture_process_launcher(io_.get_executor(),
                                                       {executable.empty() ? agent_ : executable, socket_, timeout});
    }

    // A shell script in the agent's directory, to be launched in its place.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = agent_dir_ / name;
        // The temporary stream is closed at the end of this statement. Were it still open for
        // writing at the launch, Linux would refuse to execute the file.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    void start_task(std::chrono::milliseconds timeout = 5s) {
        // The first wait before another launch is 100 ms and the next 200 ms, as the retry test
        // below reads from the log.
        task_ = std::make_shared<IPCTask>(io_.get_executor(), launcher(timeout), RelaunchPolicy{100ms, 400ms, 10s});
        events_ = complete(io_, task_->start());
        task_->set_session_list({Session{0, "ann"}});
    }
    void send(PipeControlMessage message) { task_->send_ipc_message(std::move(message)); }

    // Waits for a key frame from the capture process, asking for one.
    bool key_frame_arrives() {
        // Asked for once, without waiting for a process to be connected: start_streaming() comes
        // here straight after StartCapture.
        send(PipeControlMessage{PipeControlMessage::RequestKeyFrame{}});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Events that are not key frames are taken off the channel and lost, so a test that
            // wants to see another event must not call this first. With the channel empty, io_
            // runs for 10 ms to let new ones arrive.
            auto event = events_->try_receive();
            if (!event) {
                io_.restart();
                io_.run_for(10ms);
                continue;
            }
            auto* relayed = std::get_if<CaptureTaskEvent::RelayedDesktopEvent>(&event->value);
            if (!relayed) continue;
            auto* frame = std::get_if<DesktopEvent::VideoFrame>(&relayed->event.value);
            if (frame && frame->keyframe) return true;
        }
        return false;
    }

    // A capture process that lives on without ever connecting, so that only others may.
    fs::path never_connects() { return script("sleeper", "exec sleep 30"); }

    // Starts a launch (of never_connects()), so that only others may try to connect;
    // true once the socket is there. `launched` gets the end.
    bool launch_waiting_for_others(platform::CaptureProcessLauncher& launch,
                                   std::optional<Result<platform::LaunchedCapture>>& launched) {
        // Rethrowing here makes a fault in the launch come out of the io_ run inside
        // drive_until(), where it fails the test instead of passing unseen.
        asio::co_spawn(io_, launch_into(launch, launched), [](std::exception_ptr fault) {
            if (fault) std::rethrow_exception(fault);
        });
        return drive_until(io_, [&] { return fs::exists(socket_); }, 5s);
    }

    // Starts the task and asks for capture: the capture process once a key frame came.
    std::optional<pid_t> start_streaming() {
        start_task();
        send(PipeControlMessage{PipeControlMessage::StartCapture{}});
        // The key frame comes before the lookup, so the process id returned belongs to a process
        // that has connected and delivers video.
        if (!key_frame_arrives()) return std::nullopt;
        return single_capture_process();
    }

    // Waits up to 5 s for exactly one agent, since an old process may still be ending while its
    // successor starts. `running` keeps the last sample, and none or several at the end give
    // nullopt.
    std::optional<pid_t> single_capture_process() {
        std::set<pid_t> running;
        drive_until(io_, [&] { return (running = processes_of(agent_)).size() == 1; }, 5s);
        if (running.size() != 1) return std::nullopt;
        return *running.begin();
    }

    // The order matters: each path is built from members above it, and the task and its channel
    // are destroyed before the io_context they use.
    test::XvfbDisplay xvfb_;
    test::ScratchDir dir_;
    fs::path agent_dir_ = dir_ / "agent";
    fs::path agent_ = agent_dir_ / "tarnwick";
    // Short, as socket paths must be: not under the scratch directory, named after the test.
    fs::path run_dir_ = short_directory();
    // The "run" directory is not created here: the launcher makes it, and a test that needs it
    // earlier creates it itself.
    fs::path socket_ = run_dir_ / "run" / "capture.sock";
    asio::io_context io_;
    std::shared_ptr<IPCTask> task_;
    std::shared_ptr<CaptureEventChannel> events_;
};

TEST_F(CaptureProcessTest, OneProcessStreamsTheDisplayAndAKilledOneIsReplaced) {
    ASSERT_TRUE(xvfb_.running());
    const auto first = start_streaming();
    ASSERT_TRUE(first);
    const std::string environment = test::read_all("/proc/" + std::to_string(*first) + "/environ");
    // Entries in environ end with a NUL. Including it keeps a display :1 from matching :10.
    EXPECT_THAT(environment, HasSubstr("DISPLAY=" + xvfb_.name() + '\0'));
    EXPECT_FALSE(fs::exists(socket_)) << "the socket file should go once the process connected";

    ::kill(*first, SIGKILL);
    // The agent is a child of this test process, so it is gone only once the launcher, run by io_,
    // has waited for it.
    ASSERT_TRUE(drive_until(io_, [&] { return gone(*first); }, 5s)) << "the killed process should be reaped";
    // StartCapture is not sent again: the task itself has to replace a process that died.
    ASSERT_TRUE(key_frame_arrives());
    const auto second = single_capture_process();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
}

TEST_F(CaptureProcessTest, TerminateEndsAStoppedProcessAndLaterTouchesNoOther) {
    ASSERT_TRUE(xvfb_.running());
    test::LogCapture logs({"tarnwick::ipc"});
    auto launch = launcher();
    // Launched without an IPCTask, so that the test holds the process handle and nothing launches
    // a successor.
    auto launched = complete(io_, launch->launch());
    ASSERT_TRUE(launched) << launched.error();
    const auto pid = single_capture_process();
    ASSERT_TRUE(pid);
    // Stopped, as a hung process is: it reads nothing and would not see its pipe close.
    ::kill(*pid, SIGSTOP);
    // A stopped process leaves a signal such as SIGTERM pending until it is continued, so a
    // request it could catch would not end it.
    launched->process->terminate();
    ASSERT_TRUE(drive_until(io_, [&] { return gone(*pid); }, 5s)) << "the stopped process should be ended and reaped";
    // Once reaped, its handle reaches nothing, whichever process has its id now.
    launched->process->terminate();
    // One line although terminate() was called twice: the second call must do nothing, nor log a
    // warning.
    EXPECT_EQ(logs.count("info Ended capture process " + std::to_string(*pid)), 1);
    for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("warning")) << line;
}

TEST_F(CaptureProcessTest, WithoutARuntimeDirectoryTheProcessGetsTheSocketsOwn) {
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto pid = start_streaming();
    ASSERT_TRUE(pid);
    std::ifstream file("/proc/" + std::to_string(*pid) + "/environ", std::ios::binary);
    std::vector<std::string> environment;
    // Splits at the NUL bytes, so that the check below compares a whole entry and not part of one.
    for (std::string entry; std::getline(file, entry, '\0');) environment.push_back(entry);
    EXPECT_THAT(environment, Contains("XDG_RUNTIME_DIR=" + socket_.parent_path().string()));
}

TEST_F(CaptureProcessTest, StopEndsTheProcessAndStartLaunchesANewOne) {
    ASSERT_TRUE(xvfb_.running());
    const auto first = start_streaming();
    ASSERT_TRUE(first);

    send(PipeControlMessage{PipeControlMessage::StopCapture{}});
    // Sent right after the stop, before the first process has been seen to end. The start must
    // bring a new process, not keep the old one.
    send(PipeControlMessage{PipeControlMessage::StartCapture{}});
    EXPECT_TRUE(drive_until(io_, [&] { return gone(*first); }, 5s)) << "the stopped process should end and be reaped";
    ASSERT_TRUE(key_frame_arrives());
    const auto second = single_capture_process();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_THAT(test::read_all(agent_dir_ / "tarnwick-capture.log"), HasSubstr("Connected to capture process"));
}

TEST_F(CaptureProcessTest, ACaptureProcessWhoseDisplayWentAwayEndsWithStatusZero) {
    ASSERT_TRUE(xvfb_.running());
    test::LogCapture logs({"tarnwick::ipc"});
    const auto capture = start_streaming();
    ASSERT_TRUE(capture);
    xvfb_.stop();
    // Naming the process id keeps the end of a later process, launched on the missing display,
    // from satisfying the wait.
    const std::string ended = "info Capture process " + std::to_string(*capture) + " ended with exit status 0";
    EXPECT_TRUE(drive_until(io_, [&] { return logs.count(ended) == 1; }, 10s))
        << ::testing::PrintToString(logs.lines()) << test::read_all(agent_dir_ / "tarnwick-capture.log");
    EXPECT_THAT(test::records(agent_dir_ / "tarnwick-capture.log"), Contains("[WARN] Session changed, exiting"));
}

TEST_F(CaptureProcessTest, ADisplayWithoutXtestIsStreamedAndInputDropped) {
    // Restarted before the agent is launched, so the agent meets a server without the extension
    // from the start.
    ASSERT_TRUE(xvfb_.restart({.width = 640, .height = 480, .arguments = {"-extension", "XTEST"}}));
    const auto capture = start_streaming();
    ASSERT_TRUE(capture) << test::read_all(agent_dir_ / "tarnwick-capture.log");
    const MouseEventType press{MouseEventType::Button{MouseButton::Left, Direction::Down}};
    task_->send_client_event(0, ClientEvent{InputEvent{InputEvent::Mouse{1, 1, press}}});
    EXPECT_TRUE(key_frame_arrives());
    // Had the click ended the process, a relaunched one could still have sent the key frame; the
    // equal process id rules that out.
    EXPECT_EQ(single_capture_process(), capture) << "the same process goes on streaming";
    const auto log = agent_dir_ / "tarnwick-capture.log";
    EXPECT_THAT(test::records(log), Contains(::testing::AllOf(
                                        StartsWith("[ERROR] Failed to open input injection, client input is dropped: "),
                                        HasSubstr("has no XTEST extension"))));
    const auto dropped = Contains("[WARN] Input injection is not available: client input is dropped");
    // The record is written by another process at a time of its own, so the file is read again on
    // each turn until the matcher holds.
    EXPECT_TRUE(drive_until(io_, [&] { return ::testing::Value(test::records(log), dropped); }, 5s));
}

// The connected-users window cannot start (no such platform plugin): the capture process
// says why once and serves its clients all the same.
TEST_F(CaptureProcessTest, AWindowThatCannotStartLeavesCaptureInputAndClipboardWorking) {
    ::setenv("QT_QPA_PLATFORM", "no-such-platform", 1);
    // A process gets its environment at launch, so the variable is needed only during this call;
    // it is unset right after to keep it from later tests.
    const auto capture = start_streaming();
    ::unsetenv("QT_QPA_PLATFORM");
    const auto log = agent_dir_ / "tarnwick-capture.log";
    ASSERT_TRUE(capture) << test::read_all(log);
    const auto without_window = StartsWith("[WARN] Running without the connected-users window: ");
    EXPECT_THAT(test::records(log), ::testing::Contains(::testing::AllOf(without_window, HasSubstr("no-such-platform"))).Times(1));

    const InputEvent move{InputEvent::Mouse{123, 45, MouseEventType{MouseEventType::Move{}}}};
    task_->send_client_event(0, ClientEvent{move});
    test::XClient x(xvfb_.name());
    // Asks the X server over the test's own connection, so it sees where the pointer really is and
    // not what the agent reports. The reply is null on an error, and xcb leaves freeing it to the
    // caller.
    const auto pointer_at = [&](int px, int py) {
        auto* reply = xcb_query_pointer_reply(x.connection(), xcb_query_pointer(x.connection(), x.root()), nullptr);
        const bool there = reply && reply->root_x == px && reply->root_y == py;
        std::free(reply);
        return there;
    };
    EXPECT_TRUE(drive_until(io_, [&] { return pointer_at(123, 45); }, 5s));

    task_->send_client_event(0, ClientEvent{ClientEvent::WriteClipboard{{"kept"}}});
    task_->send_client_event(0, ClientEvent{ClientEvent::ReadClipboard{}});
    std::optional<std::string> read;
    drive_until(io_, [&] {
        // Takes the waiting events on each turn, video frames included, and keeps the text of the
        // last clipboard answer.
        while (auto event = events_->try_receive()) {
            auto* relayed = std::get_if<CaptureTaskEvent::RelayedDesktopEvent>(&event->value);
            auto* text = relayed ? std::get_if<ClipboardContents>(&relayed->event.value) : nullptr;
            if (text) read = text->text;
        }
        return read.has_value();
    }, 10s);
    // If the wait ran out, `read` is empty and does not equal the text, so the result of
    // drive_until() needs no check.
    EXPECT_EQ(read, "kept");
}

TEST_F(CaptureProcessTest, AProcessThatNeverConnectsIsRetriedUntilOneDoes) {
    ASSERT_TRUE(xvfb_.running());
    test::LogCapture logs({"tarnwick::ipctask"});
    // The capture process cannot open its log, so it ends before connecting.
    fs::create_directory(agent_dir_ / "tarnwick-capture.log");
    start_task();
    send(PipeControlMessage{PipeControlMessage::StartCapture{}});
    // The 200 ms line is logged after the second failure, so both lines of the first one are there
    // to be compared below.
    ASSERT_TRUE(drive_until(io_, [&] { return logs.count("info Starting a capture process again in 200 ms") == 1; }, 10s));
    const auto lines = logs.lines();
    const std::vector<std::string> first_lines(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(first_lines, (std::vector<std::string>{
                               "error Failed to start capture process: The capture process ended with exit status 1 "
                               "before connecting",
                               "info Starting a capture process again in 100 ms"}));

    // With the directory out of the way the agent can open its log, and the next retry succeeds
    // without another StartCapture.
    fs::remove(agent_dir_ / "tarnwick-capture.log");
    EXPECT_TRUE(key_frame_arrives());
}

TEST_F(CaptureProcessTest, AProcessThatEndsBeforeConnectingFailsTheLaunchAtOnce) {
    ASSERT_TRUE(xvfb_.running());
    struct Case {
        std::string body;
        std::string error;
    };
    // $$ is the shell's own process id, so the second script dies from the signal itself and is
    // reported by signal, not by exit status.
    const Case cases[] = {
        {"exit 3", "The capture process ended with exit status 3 before connecting"},
        {"kill -9 $$", "The capture process ended with signal 9 before connecting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto launch = launcher(5s, script("ends", c.body));
        const auto started = std::chrono::steady_clock::now();
        auto launched = complete(io_, launch->launch());
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().to_string(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "before the connect timeout";
        EXPECT_FALSE(fs::exists(socket_));
    }
}

TEST_F(CaptureProcessTest, FirstLaunchRefusesASocketALiveProcessServesAndReplacesAStaleOne) {
    ASSERT_TRUE(xvfb_.running());
    // The squatter binds before any launch, so the directory must exist by then; it gets the
    // owner-only mode the launcher gives its own.
    fs::create_directory(socket_.parent_path());
    fs::permissions(socket_.parent_path(), fs::perms::owner_all);
    struct Case {
        bool live;
    };
    // The live case goes first and unlinks its socket, which leaves the path free for the next
    // bind. In the other, the closed descriptor leaves a file that nobody serves, and the launch
    // must replace it.
    for (const Case c : {Case{true}, Case{false}}) {
        const int squatter = listening_socket(socket_);
        ASSERT_GE(squatter, 0) << std::strerror(errno);
        if (!c.live) ::close(squatter);
        auto launch = launcher();
        auto launched = complete(io_, launch->launch());
        if (c.live) {
            ASSERT_FALSE(launched);
            EXPECT_EQ(launched.error().to_string(), "Another process is serving " + socket_.string());
            // The refusal has to come before an agent is started.
            EXPECT_TRUE(processes_of(agent_).empty());
            ::close(squatter);
            ::unlink(socket_.c_str());
        } else {
            EXPECT_TRUE(launched) << launched.error();
        }
    }
}

TEST_F(CaptureProcessTest, OnlyTheLaunchedProcessMayConnect) {
    ASSERT_TRUE(xvfb_.running());
    test::LogCapture logs({"tarnwick::ipc"});
    // The launched process neither connects nor ends, so the launch can only finish when its 2 s
    // run out, well within the 5 s waited below.
    auto launch = launcher(2s, never_connects());
    std::optional<Result<platform::LaunchedCapture>> launched;
    ASSERT_TRUE(launch_waiting_for_others(*launch, launched));
    struct stat directory{};
    struct stat socket{};
    ASSERT_EQ(::stat(socket_.parent_path().c_str(), &directory), 0);
    ASSERT_EQ(::stat(socket_.c_str(), &socket), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear
    // too.
    EXPECT_EQ(directory.st_mode & 07777, 0700u);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);

    // This test process is of the same account, but not the process that was launched.
    const int intruder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unix_address(socket_);
    // Succeeds even for a peer that will be refused: the kernel completes the connection on a
    // listening socket before the service accepts it. The refusal shows as a close afterwards.
    ASSERT_EQ(::connect(intruder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(drive_until(io_, [&] { return launched.has_value(); }, 5s));
    char byte = 0;
    // 0 means the other end has closed. With MSG_DONTWAIT a connection still open gives -1 at
    // once, so a failing test does not hang here.
    EXPECT_EQ(::recv(intruder, &byte, 1, MSG_DONTWAIT), 0) << "the intruder should have been closed";
    ::close(intruder);
    EXPECT_FALSE(*launched);
    EXPECT_THAT(logs.lines(), Contains(StartsWith("warning Closed a connection to the capture socket from process " +
                                                  std::to_string(::getpid()))));
    EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(CaptureProcessTest, AProcessOfAnotherAccountIsClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another account needs root";
    ASSERT_TRUE(xvfb_.running());
    test::LogCapture logs({"tarnwick::ipc"});
    auto launch = launcher(3s, never_connects());
    std::optional<Result<platform::LaunchedCapture>> launched;
    ASSERT_TRUE(launch_waiting_for_others(*launch, launched));
    // As if the directory and socket had been opened up: the peer check still refuses.
    ASSERT_EQ(::chmod(run_dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_.parent_path().c_str(), 0711), 0);
    // Connecting takes search permission on the directories and write permission on the socket;
    // without all three changes the kernel would refuse the other account before the peer check
    // came into play.
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);

    constexpr uid_t nobody = 65534;
    const sockaddr_un address = unix_address(socket_);
    const pid_t other = ::fork();
    // The child makes only system calls and leaves through _exit(), so neither GoogleTest nor the
    // fixture's destructor runs in it. Groups are dropped before the user id, because the right to
    // change them goes with root.
    if (other == 0) {
        // 0: connected and then closed by the service; anything else: why not.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Bounds the wait for the close: a connection left open makes the child exit with 2 after
        // 5 s.
        const timeval bound{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        char byte = 0;
        ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 2);
    }
    ASSERT_GT(other, 0);
    int status = -1;
    // Polls with WNOHANG because the service that has to close the child's connection runs on this
    // same thread; a blocking wait would keep it from doing so.
    EXPECT_TRUE(drive_until(io_, [&] { return ::waitpid(other, &status, WNOHANG) == other; }, 10s));
    EXPECT_EQ(test::describe(status), "exit 0");
    EXPECT_THAT(logs.lines(), Contains("warning Closed a connection to the capture socket from process " +
                                       std::to_string(other) + " (user id 65534): not our capture process"));
    ASSERT_TRUE(drive_until(io_, [&] { return launched.has_value(); }, 5s));
    EXPECT_FALSE(*launched);
}

}  // namespace
}  // namespace tarnwick
