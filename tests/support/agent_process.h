#pragma once

// Running a built executable as a real process in tests: spawning it with clean stop
// signals, polling with a bound, reading its log and reaping it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

// Polls `done` until it holds or `bound` has passed; true if it held.
template <typename Predicate>
bool eventually(std::chrono::milliseconds bound, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> read_lines(const std::filesystem::path& file);
std::string read_all(const std::filesystem::path& file);
// "[LEVEL] message" of every record, without the time of day.
std::vector<std::string> records(const std::filesystem::path& file);

// "exit N", "signal N" or "still running", for readable expectations.
std::string describe(const std::optional<int>& status);

// A started process. Whatever the test's outcome, it is killed if still running and
// always reaped. Its stop signals (SIGTERM, SIGINT) are unmasked and have their default
// action, whatever the test runner set.
class ChildProcess {
public:
    // `environment` entries ("NAME=value") replace inherited variables of that name.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_directory, const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 || status_.has_value(); }
    pid_t pid() const { return pid_; }

    // Does not block; reaps the process once it has ended.
    bool running();

    // The wait status once the process has ended within `bound`, nothing otherwise.
    std::optional<int> wait_for_exit(std::chrono::milliseconds bound);

    void send(int signal) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tarnwick::test
