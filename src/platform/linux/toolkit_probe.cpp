#include "platform/toolkit_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <QGuiApplication>

namespace tarnwick::platform {

Result<void> try_toolkit_start(std::chrono::seconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot make a pipe: " + std::string(std::strerror(errno)));
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail("cannot fork: " + std::string(std::strerror(errno)));
    }
    if (child == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        int argc = 1;
        char name[] = "tarnwick";
        char* argv[] = {name, nullptr};
        QGuiApplication application(argc, argv);
        ::_exit(0);
    }
    ::close(fds[1]);
    // What the child says until it ends (its end of the pipe closes), within the limit;
    // a child that takes longer is ended here.
    std::string said;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool in_time = true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            in_time = false;
            ::kill(child, SIGKILL);
            break;
        }
        const auto got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (said.size() < 65536) said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!in_time) {
        return fail("the UI toolkit did not start within " + std::to_string(limit.count()) +
                    (limit.count() == 1 ? " second" : " seconds"));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // The first line is the specific one ("could not connect to display", "could not
    // find the Qt platform plugin"); the rest is general advice.
    std::string cause = said.substr(0, said.find('\n'));
    if (cause.empty()) {
        cause = WIFSIGNALED(status) ? "the UI toolkit ended with signal " + std::to_string(WTERMSIG(status))
                                    : "the UI toolkit could not start";
    }
    return fail(cause);
}

}  // namespace tarnwick::platform
