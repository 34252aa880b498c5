/*
 * Starts the capture process from the service and gives the two processes a Unix-domain stream
 * socket between them. A launch finds the console session, prepares a private directory, listens
 * on a socket file there, spawns the executable with the path in its environment, then races its
 * connection against a timeout and its early end. A separate coroutine reaps the child and passes
 * its wait status through a channel, so a launch can fail before the timeout. The child takes the
 * same path from its environment and connects back.
 */
#include "platform/capture_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.h"
#include "core/fair_race.h"
#include "core/logging.h"
#include "core/spawn.h"
#include "platform/linux/console_session.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/unique_fd.h"

extern char** environ;

namespace tarnwick::platform {
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
namespace fs = std::filesystem;

namespace {

// The environment variable that names the socket to the capture process.
constexpr const char* capture_socket_variable = "TARNWICK_CAPTURE_SOCKET";

// "capture.sock" in the service's runtime directory: systemd's RuntimeDirectory= when
// the unit gives one, else /run/tarnwick for root, else $XDG_RUNTIME_DIR/tarnwick.
Result<fs::path> default_capture_socket_path();

auto log() { return logging::logger("tarnwick::ipc"); }

// A directory only this account may enter: created 0700, or an existing one of ours
// (not a link) narrowed to 0700.
Result<void> ensure_private_directory(const fs::path& directory) {
    // mkdir makes only the last level, so the parent must exist. EEXIST is not yet success: what
    // stands there is examined below.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("Failed to create " + directory.string() + ": " + errno_text(errno));
    }
    // lstat, unlike stat, does not follow a link, so a symbolic link fails the directory test even
    // when it points to a directory of this account.
    struct stat info{};
    if (::lstat(directory.c_str(), &info) != 0) return fail("Failed to examine " + directory.string() + ": " + errno_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return fail(directory.string() + " is not a directory of this account");
    }
    // The mask covers the set-id and sticky bits as well as the permissions: 0755 and 01700 both
    // differ from 0700 and are narrowed, while an exact 0700 skips the chmod.
    if ((info.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
        return fail("Failed to restrict " + directory.string() + ": " + errno_text(errno));
    }
    return {};
}

// Tells a served socket from a leftover file by connecting to it. A file without a listener
// refuses the connection and a missing one cannot be found, so both give false. The probe closes
// its descriptor on return.
bool live_process_answers(const fs::path& path) {
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    const Local::endpoint endpoint(path.string());
    return ::connect(probe.get(), static_cast<const sockaddr*>(endpoint.data()), static_cast<socklen_t>(endpoint.size())) == 0;
}

// Unlinks the socket file when the launch is over, however it ends.
struct SocketFile {
    // A connection already made does not need the file, so removing the name leaves the pipe
    // working.
    fs::path path;
    ~SocketFile() { ::unlink(path.c_str()); }
};

// Turns a raw wait status into text for the log and for launch errors. On Linux the exit code sits
// in the second byte: 768 reads as "exit status 3", while 9 reads as "signal 9".
std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// (Called through syscall: glibc 2.36 declares pidfd_open without C linkage for C++.)
// Waits for the child to end and reaps it, so that no capture process stays a zombie;
// its wait status goes to `ended`, for a launch still waiting for it to connect.
asio::awaitable<void> reap(pid_t pid, int pidfd, std::shared_ptr<BoundedChannel<int>> ended) {
    // The descriptor takes ownership of pidfd and closes it when this coroutine ends, so a caller
    // that still needs the process must hold a duplicate.
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, pidfd);
    // A pidfd becomes readable when its process ends, so the waitpid below finds a status ready
    // and does not block the executor's thread.
    auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    int status = 0;
    if (!ec && ::waitpid(pid, &status, 0) == pid) {
        log()->info("Capture process {} ended with {}", pid, describe_status(status));
        // The channel is shared because this coroutine usually outlives the launch. After the
        // launch nobody receives, and try_send does not wait for a receiver.
        ended->try_send(status);
    }
}

// Signals through the process's pidfd, which names that process alone, even after it
// was reaped and its id given to another. Without a pidfd nothing reaps the child, so its
// id stays its own and may be signalled.
class LinuxCaptureProcess final : public CaptureProcess {
public:
    LinuxCaptureProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    void terminate() override {
        const long sent = pidfd_ ? ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0)
                                 : ::kill(pid_, SIGKILL);
        // ESRCH means the process had already ended and been reaped, which is the wanted state, so
        // it is not logged as a failure.
        if (sent == 0) {
            log()->info("Ended capture process {}", pid_);
        } else if (errno != ESRCH) {
            log()->warn("Failed to end capture process {}: {}", pid_, errno_text(errno));
        }
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
};

// Copies the service's environment, leaving out the variables that are set anew. Without the
// removal a name could occur twice, and getenv would normally find the inherited entry first. With
// DISPLAY=:1 inherited and a session on :0, the child gets only DISPLAY=:0. A session without an
// authority file leaves XAUTHORITY unset instead of passing on the service's own.
std::vector<std::string> child_environment(const ConsoleSession& session, const fs::path& socket_path) {
    // The equals sign belongs to each prefix, so a longer name that merely begins with DISPLAY is
    // kept.
    const std::vector<std::string_view> replaced{"DISPLAY=", "XAUTHORITY=", "TARNWICK_CAPTURE_SOCKET="};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool drop = false;
        for (const auto prefix : replaced) drop = drop || text.starts_with(prefix);
        if (!drop) environment.emplace_back(text);
    }
    environment.push_back("DISPLAY=" + session.display);
    if (session.xauthority) environment.push_back("XAUTHORITY=" + *session.xauthority);
    // A service started by systemd has no runtime directory of a user, and the window's
    // toolkit would make one under /tmp; the socket's directory is ours alone (0700).
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime == nullptr || *runtime == '\0') {
        environment.push_back("XDG_RUNTIME_DIR=" + socket_path.parent_path().string());
    }
    environment.push_back(std::string(capture_socket_variable) + "=" + socket_path.string());
    return environment;
}

// `executable run` in a process group of its own, on /dev/null, with no descriptor of
// ours and every signal at its default.
Result<pid_t> spawn_capture_process(const fs::path& executable, std::vector<std::string> environment) {
    // argv and envp hold pointers into these strings and into `environment`, so none may be
    // changed or destroyed before posix_spawn returns. Both arrays must end with a null pointer.
    std::string program = executable.string();
    std::string run = "run";
    std::vector<char*> argv{program.data(), run.data(), nullptr};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The actions run in the child in the order they are added: descriptor 1 must be open before
    // it is duplicated onto 2, and the closing from 3 upwards comes last. That closing keeps the
    // listening socket and the service's other descriptors out of the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A blocked mask and ignored signals survive an exec, so both are reset here; otherwise the
    // child would inherit whatever the service had set up.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 makes the child leader of a new group bearing its own id, so a signal sent to the
    // service's group does not reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawn ignores the mask, default set and group above unless their flags are set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (error != 0) return fail("Failed to start " + program + ": " + errno_text(error));
    return pid;
}

// The outcome of one accept: `socket` is filled exactly when `ec` is clear.
struct Accepted {
    boost::system::error_code ec;
    std::optional<Local::socket> socket;
};
// The end of one timer wait. A set `ec` means the wait was cut short, not that the time ran out.
struct TimedOut {
    boost::system::error_code ec;
};
// The child was reaped with this wait status.
struct ChildEnded {
    int status = 0;
};
using AcceptStep = std::variant<std::monostate, Accepted, TimedOut, ChildEnded>;

// Like the two coroutines after it, wraps its wait as an AcceptStep, so that all three can run in
// one race. Errors travel inside the step instead of being thrown.
asio::awaitable<AcceptStep> accept_one(Local::acceptor& acceptor) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    Accepted accepted{ec, std::nullopt};
    if (!ec) accepted.socket.emplace(std::move(socket));
    co_return AcceptStep(std::move(accepted));
}

asio::awaitable<AcceptStep> time_out(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return AcceptStep(TimedOut{ec});
}

// A closed or cancelled channel, or one that yields no value, gives the empty step, which wait_for
// passes over.
asio::awaitable<AcceptStep> child_end(BoundedChannel<int>& ended) {
    auto [ec, status] = co_await ended.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !status) co_return AcceptStep();
    co_return AcceptStep(ChildEnded{*status});
}

// Whether the peer is `child`, running as this account.
bool is_our_child(Local::socket& socket, pid_t child) {
    // The kernel supplies these credentials, recorded when the peer connected, so the peer cannot
    // choose them as it could the contents of a message.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        log()->warn("Closed a connection to the capture socket whose peer is unknown: {}", errno_text(errno));
        return false;
    }
    if (peer.uid == ::geteuid() && peer.pid == child) return true;
    log()->warn("Closed a connection to the capture socket from process {} (user id {}): not our capture process",
                peer.pid, peer.uid);
    return false;
}

// Runs the launches and remembers across them only whether the first has been tried.
class LinuxCaptureProcessLauncher final : public CaptureProcessLauncher {
public:
    LinuxCaptureProcessLauncher(asio::any_io_executor executor, CaptureLaunchOptions options)
        : executor_(std::move(executor)), options_(std::move(options)) {}

    asio::awaitable<Result<LaunchedCapture>> launch() override {
        auto session = active_console_session();
        if (!session) co_return std::unexpected(std::move(session.error()));

        auto socket_path = options_.endpoint.empty() ? default_capture_socket_path() : options_.endpoint;
        if (!socket_path) co_return std::unexpected(std::move(socket_path.error()));
        const fs::path path = std::move(*socket_path);
        // sun_path must also hold the terminating NUL: with its 108 bytes on Linux, a path of 107
        // bytes passes and one of 108 is refused.
        if (path.native().size() >= sizeof(sockaddr_un::sun_path)) co_return fail("The socket path is too long: " + path.string());
        if (auto directory = ensure_private_directory(path.parent_path()); !directory) {
            co_return std::unexpected(std::move(directory.error()));
        }
        // Only the first launch probes. Whatever file remains is then unlinked, because bind fails
        // on a path that already exists.
        const bool first = std::exchange(first_launch_, false);
        if (first && live_process_answers(path)) co_return fail("Another process is serving " + path.string());
        ::unlink(path.c_str());

        // The acceptor, the timer and the race share this strand, so their handlers do not run at
        // the same time even when several threads serve the executor.
        const auto strand = asio::make_strand(executor_);
        Local::acceptor acceptor(strand);
        // Declared before bind, so every return from here on removes the file, including those on
        // errors.
        SocketFile file{path};
        boost::system::error_code ec;
        acceptor.open(Local(), ec);
        if (!ec) acceptor.bind(Local::endpoint(path.string()), ec);
        if (ec) co_return fail("Failed to create " + path.string() + ": " + ec.message());
        // The mode is set between bind and listen: until listen nobody can connect, so no
        // connection is taken under the wider mode bind may have left.
        if (::chmod(path.c_str(), 0600) != 0) co_return fail("Failed to restrict " + path.string() + ": " + errno_text(errno));
        acceptor.listen(4, ec);
        if (ec) co_return fail("Failed to listen on " + path.string() + ": " + ec.message());

        // The socket already listens, so a child that connects at once waits in the backlog
        // instead of being refused.
        auto child = spawn_capture_process(options_.executable, child_environment(*session, path));
        if (!child) co_return std::unexpected(std::move(child.error()));
        const pid_t pid = *child;
        // Without a pidfd nothing arrives here, and a child that ends is seen only as one
        // that does not connect in time.
        auto ended = std::make_shared<BoundedChannel<int>>(executor_, 1);
        UniqueFd process_handle;
        // A child that has not been reaped keeps its id, so `pid` still names it here even if it
        // has already ended.
        if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
            // Two descriptors for two lifetimes: reap closes its own once the child ends, while
            // the duplicate lives as long as the process object. It is made before reap starts,
            // because reap takes over the original.
            process_handle = UniqueFd(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
            asio::co_spawn(executor_, reap(pid, pidfd, ended), rethrow_fault);
        } else {
            log()->warn("Capture process {} cannot be reaped: {}", pid, errno_text(errno));
        }
        log()->info("Started capture process {} on display {}", pid, session->display);

        bool reaped = false;
        auto connected = co_await wait_for(acceptor, strand, pid, *ended, reaped);
        auto process = std::make_unique<LinuxCaptureProcess>(pid, std::move(process_handle));
        if (!connected) {
            // A child that is still running after a failed launch is killed so that it does not
            // linger unconnected. One already reaped needs no signal.
            if (!reaped) process->terminate();
            co_return std::unexpected(std::move(connected.error()));
        }
        co_return LaunchedCapture{std::move(*connected), std::move(process)};
    }

private:
    // The child's connection; fails at the connect timeout, or as soon as the child is
    // known to have ended (`reaped` then), since nothing can connect any more.
    asio::awaitable<Result<PipeStream>> wait_for(Local::acceptor& acceptor, const asio::strand<asio::any_io_executor>& strand,
                                                 pid_t child, BoundedChannel<int>& ended, bool& reaped) {
        // One timer serves all rounds, so connections from other processes do not extend the
        // limit: with 5000 ms, a stranger turned away after 1000 leaves 4000 for the child.
        asio::steady_timer timer(strand, options_.connect_timeout);
        FairRace race(strand);
        for (;;) {
            std::vector<asio::awaitable<AcceptStep>> sources;
            sources.push_back(accept_one(acceptor));
            sources.push_back(time_out(timer));
            sources.push_back(child_end(ended));
            // The result is a list because one round may deliver more than one step, so each is
            // examined before the round is judged.
            auto steps = co_await race.first_of(std::move(sources));
            bool timed_out = false;
            std::optional<int> end_status;
            for (auto& step : steps) {
                if (auto* accepted = std::get_if<Accepted>(&step)) {
                    // The child's connection returns at once, while a timeout or an end is only
                    // noted until the loop is over; a connection delivered in the same round
                    // therefore wins. A refused socket closes when `steps` is destroyed at the end
                    // of the round.
                    if (accepted->socket && is_our_child(*accepted->socket, child)) {
                        // The accepted socket is bound to the launch's strand. Releasing its
                        // descriptor into a new stream moves the connection to the launcher's
                        // executor without closing it; the protocol is read first, while the
                        // socket still owns the descriptor.
                        PipeStream stream(executor_);
                        const auto protocol = accepted->socket->local_endpoint().protocol();
                        stream.assign(protocol, accepted->socket->release());
                        co_return std::move(stream);
                    }
                    // An aborted accept is just one that was abandoned, so the next round starts
                    // another. Other errors end the launch.
                    if (accepted->ec && accepted->ec != asio::error::operation_aborted) {
                        co_return fail("Failed to accept the capture process's connection: " + accepted->ec.message());
                    }
                } else if (auto* timer_step = std::get_if<TimedOut>(&step)) {
                    timed_out = timed_out || !timer_step->ec;
                } else if (auto* end = std::get_if<ChildEnded>(&step)) {
                    end_status = end->status;
                }
            }
            // Checked before the timeout, so when both arrive together the caller gets the exit
            // status and learns through `reaped` that there is nothing left to kill.
            if (end_status) {
                reaped = true;
                co_return fail("The capture process ended with " + describe_status(*end_status) + " before connecting");
            }
            if (timed_out) {
                co_return fail(fmt::format("The capture process did not connect within {} ms",
                                           options_.connect_timeout.count()));
            }
        }
    }

    asio::any_io_executor executor_;
    CaptureLaunchOptions options_;
    bool first_launch_ = true;
};

// Picks the directory without creating it; launch does that. An empty variable counts as unset.
Result<fs::path> default_capture_socket_path() {
    fs::path directory;
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime != '\0') {
        // systemd separates several runtime directories with colons, and the first is taken:
        // "/run/a:/run/b" gives /run/a/capture.sock. Without a colon, find returns npos and substr
        // keeps the whole text.
        const std::string_view all(runtime);
        directory = std::string(all.substr(0, all.find(':')));
    } else if (::geteuid() == 0) {
        directory = "/run/tarnwick";
    } else if (const char* user = std::getenv("XDG_RUNTIME_DIR"); user != nullptr && *user != '\0') {
        directory = fs::path(user) / "tarnwick";
    } else {
        return fail("No runtime directory for the capture socket: XDG_RUNTIME_DIR is not set");
    }
    return directory / "capture.sock";
}

}  // namespace

std::unique_ptr<CaptureProcessLauncher> make_capture_process_launcher(asio::any_io_executor executor,
                                                                      CaptureLaunchOptions options) {
    return std::make_unique<LinuxCaptureProcessLauncher>(std::move(executor), std::move(options));
}

// Runs in the child and reads the variable child_environment set. The connect is synchronous, and
// on failure the stream closes its socket as it goes out of scope.
Result<PipeStream> connect_to_service(const asio::any_io_executor& executor) {
    const char* path = std::getenv(capture_socket_variable);
    if (path == nullptr || *path == '\0') return fail(std::string(capture_socket_variable) + " is not set");
    // Asio's endpoint constructor throws on a path that is too long; checking first turns that
    // into an ordinary error result.
    if (std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return fail(std::string("The socket path is too long: ") + path);
    PipeStream stream(executor);
    boost::system::error_code ec;
    stream.connect(Local::endpoint(path), ec);
    if (ec) return fail(std::string("Failed to connect to ") + path + ": " + ec.message());
    return stream;
}

}  // namespace tarnwick::platform
