/*
 * Spawns a program with a chosen directory, environment and signal state, then follows it by
 * polling until it is reaped. The process id doubles as the state: positive means not yet reaped,
 * and -1 means never started or already collected. running() is where an exit is noticed and its
 * status stored, and wait_for_exit() just repeats it. The log helpers read the file afresh on each
 * call, so they can be polled while the process writes.
 */
#include "agent_process.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string_view>

extern char** environ;

namespace tarnwick::test {

namespace fs = std::filesystem;

std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Cuts nine leading characters, as in "12:34:56 [INFO] Ready"; a line of nine or fewer is kept
// whole.
std::vector<std::string> records(const fs::path& file) {
    std::vector<std::string> result;
    for (const auto& line : read_lines(file)) result.push_back(line.size() > 9 ? line.substr(9) : line);
    return result;
}

std::string describe(const std::optional<int>& status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const fs::path& working_directory, const std::vector<std::string>& environment) {
    std::vector<std::string> argument_storage{program.string()};
    argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argument_storage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    auto overridden = [&](std::string_view entry) {
        for (const auto& replacement : environment) {
            // The name keeps its "=", so replacing "PATH=" leaves a variable such as "PATHEXT="
            // alone.
            const auto name = std::string_view(replacement).substr(0, replacement.find('=') + 1);
            if (entry.starts_with(name)) return true;
        }
        return false;
    };
    std::vector<std::string> environment_storage;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry)) environment_storage.emplace_back(*entry);
    }
    environment_storage.insert(environment_storage.end(), environment.begin(), environment.end());
    // Pointers are taken only once the storage is complete, because growing the vector could move
    // the strings.
    std::vector<char*> envp;
    for (auto& entry : environment_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A blocked or ignored signal stays so across exec, so both the mask and the actions are reset
    // for the child.
    sigset_t none;
    sigemptyset(&none);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    // Without these flags the mask and the default actions set above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    // A positive id has not been reaped, so it still names this child. SIGKILL cannot be caught,
    // and the wait then collects the child.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == 0) return true;
    if (reaped == pid_) status_ = status;
    // Once reaped, the id may be given to another process, so it must not be signalled or waited
    // for again.
    pid_ = -1;
    return false;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds bound) {
    // The result can be ignored, because status_ stays empty unless an exit was collected. An exit
    // noticed earlier returns at once with its stored status.
    eventually(bound, [this] { return !running(); });
    return status_;
}

void ChildProcess::send(int signal) const {
    // The guard matters: kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) ::kill(pid_, signal);
}

}  // namespace tarnwick::test
