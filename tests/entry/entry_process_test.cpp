// Runs the built executables as real processes: each test gets a private copy of the
// executable in a fresh directory and starts it from a different working directory.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using namespace tarnwick::test;

constexpr auto child_deadline = 10s;

// Children run five and a half hours ahead of UTC, so a log that used local time
// instead of UTC would show it.
constexpr const char* child_time_zone = "TZ=<+0530>-05:30";

// Matches `expected` as a subsequence: other records may stand between the wanted ones, but their
// order must hold. For records A, X, B, the list A, B matches and B, A does not. An empty list
// matches at once.
bool contains_in_order(const std::vector<std::string>& records, const std::vector<std::string>& expected) {
    auto next = expected.begin();
    for (const auto& record : records) {
        if (next != expected.end() && record == *next) ++next;
    }
    return next == expected.end();
}

// Ignores the date, so callers have to allow for the step from 86399 back to 0 at midnight.
long utc_second_of_day() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return utc.tm_hour * 3600L + utc.tm_min * 60L + utc.tm_sec;
}

// True once SIGTERM is the service's orderly stop rather than the default action that
// kills the process: the process catches it, the main thread blocks it, or is inside
// sigwait (which unblocks the awaited signals while it sleeps).
bool awaits_stop_signal(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        // Both labels are 7 characters long, and stoull skips the tab after them before reading
        // the hex mask. Signal n is bit n - 1, so SIGTERM, 15, is bit 14: a mask of 4000 has it
        // set.
        if ((line.starts_with("SigCgt:") || line.starts_with("SigBlk:")) &&
            ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1)) {
            return true;
        }
    }
    // The file starts with the number of the system call the process sleeps in. For a process on
    // the CPU it holds the word "running", so extraction fails and stores 0; if the file cannot be
    // opened, -1 stays. Neither equals SYS_rt_sigtimedwait, so the answer is false and the caller
    // can poll again.
    long syscall_number = -1;
    std::ifstream(proc + "/syscall") >> syscall_number;
    return syscall_number == SYS_rt_sigtimedwait;
}

// Gives each test its own directory tree, with the executable in one branch and the working
// directory in another, so that a file written relative to the wrong one is noticed. Tests install
// a program, start it, wait for it and then inspect the logs.
class EntryProcess : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(agent_dir());
        fs::create_directory(elsewhere());
        // Taken before any child starts, so it is the lower bound for the timestamps checked in
        // expect_well_formed.
        first_second_ = utc_second_of_day();
    }

    fs::path agent_dir() const { return root_ / "agent"; }
    // Every process starts here; nothing may be written to it.
    fs::path elsewhere() const { return root_ / "elsewhere"; }
    fs::path service_log() const { return agent_dir() / "tarnwick.log"; }
    fs::path capture_log() const { return agent_dir() / "tarnwick-capture.log"; }

    // A private copy, so that the log lands in this test's own directory.
    fs::path install(const fs::path& built) const {
        const fs::path copy = agent_dir() / built.filename();
        // Without an overwrite option copy_file throws if the target exists, so a program can be
        // installed once per test. To run it again, start the returned path again.
        fs::copy_file(built, copy);
        return copy;
    }

    ChildProcess start(const fs::path& program, const std::vector<std::string>& arguments) const {
        return ChildProcess(program, arguments, elsewhere(), {child_time_zone});
    }

    // Compares whole records without their time prefix, so the text has to match exactly from the
    // level to the end.
    static bool wait_for_record(const fs::path& log, const std::string& record) {
        return eventually(child_deadline, [&] {
            for (const auto& line : records(log)) {
                if (line == record) return true;
            }
            return false;
        });
    }

    // Up and ready for its stop control.
    static ::testing::AssertionResult service_ready(const fs::path& log, const ChildProcess& child) {
        if (!wait_for_record(log, "[INFO] Running in service mode")) {
            return ::testing::AssertionFailure() << "no service mode record; log:\n" << read_all(log);
        }
        // The log record alone is not enough. A SIGTERM that arrives before the process catches,
        // blocks or awaits it would kill it by default action, and the test would not see a normal
        // exit.
        if (!eventually(child_deadline, [&] { return awaits_stop_signal(child.pid()); })) {
            return ::testing::AssertionFailure() << "the service never started waiting for its stop control";
        }
        return ::testing::AssertionSuccess();
    }

    // Each record is "HH:MM:SS [LEVEL] message" with the UTC time at which it was
    // written, and the file ends with a complete line.
    void expect_well_formed(const fs::path& log) const {
        const std::string content = read_all(log);
        // Must be fatal, as back() on an empty string is undefined. It ends just this helper, and
        // the calling test carries on.
        ASSERT_FALSE(content.empty()) << log;
        EXPECT_EQ(content.back(), '\n');
        static const std::regex record(R"((\d\d):(\d\d):(\d\d) \[(INFO|WARN|ERROR)\] .+)");
        // The upper bound for timestamps. Callers let the child exit first, since a record written
        // after this moment could fall outside the window.
        const long last_second = utc_second_of_day();
        // Adding 86400 before the remainder keeps the result right across midnight. A test that
        // starts at 23:59:58 (86398) and gets here at 00:00:03 (3) has a window of 5 seconds, and
        // a record from 00:00:01 lies 3 seconds into it. A record in the child's local time would
        // be 19800 seconds off.
        const long window = (last_second - first_second_ + 86400) % 86400;
        for (const auto& line : read_lines(log)) {
            std::smatch time;
            if (!std::regex_match(line, time, record)) {
                ADD_FAILURE() << "malformed record: " << line;
                // A line that does not match has no time groups to convert below.
                continue;
            }
            const long second = std::stol(time[1]) * 3600 + std::stol(time[2]) * 60 + std::stol(time[3]);
            EXPECT_LE((second - first_second_ + 86400) % 86400, window) << "not the current UTC time: " << line;
        }
    }

private:
    ScratchDir root_;
    long first_second_ = 0;
};

struct ModeCase {
    const char* name;
    std::vector<std::string> arguments;
    bool capture;
};

// Keeps GoogleTest's messages to the case name instead of a dump of the struct.
void PrintTo(const ModeCase& mode, std::ostream* out) { *out << mode.name; }

class EntryRunMode : public EntryProcess, public ::testing::WithParamInterface<ModeCase> {};

// Capture mode ends by itself, while service mode runs until SIGTERM; both must exit with 0. The
// log of the mode that was not selected must not exist.
TEST_P(EntryRunMode, RunsTheSelectedModeAndLogsBesideTheExecutable) {
    const ModeCase& mode = GetParam();
    ChildProcess child = start(install(TARNWICK_AGENT_EXE), mode.arguments);
    ASSERT_TRUE(child.started());

    if (mode.capture) {
        EXPECT_EQ(describe(child.wait_for_exit(child_deadline)), "exit 0") << read_all(capture_log());
        EXPECT_TRUE(contains_in_order(records(capture_log()), {"[INFO] Starting up", "[INFO] Running in capture mode",
                                                               "[INFO] Capture mode exiting"}))
            << read_all(capture_log());
        EXPECT_FALSE(fs::exists(service_log()));
        expect_well_formed(capture_log());
    } else {
        // Fatal, because the signal below makes sense only once the service is ready for it.
        ASSERT_TRUE(service_ready(service_log(), child));
        child.send(SIGTERM);
        EXPECT_EQ(describe(child.wait_for_exit(child_deadline)), "exit 0");
        EXPECT_TRUE(contains_in_order(records(service_log()), {"[INFO] Starting up", "[INFO] Running in service mode"}));
        EXPECT_FALSE(fs::exists(capture_log()));
        expect_well_formed(service_log());
    }
    // The child started in this directory, so a log opened by relative path would have turned up
    // here.
    EXPECT_TRUE(fs::is_empty(elsewhere()));
}

// Just the single argument "run" selects capture mode. Different case, a trailing blank or a
// further argument gives service mode, as does no argument.
INSTANTIATE_TEST_SUITE_P(CommandLines, EntryRunMode,
                         ::testing::Values(ModeCase{"no_argument", {}, false},
                                           ModeCase{"capitalised_run", {"Run"}, false},
                                           ModeCase{"run_with_trailing_blank", {"run "}, false},
                                           ModeCase{"run_with_further_argument", {"run", "x"}, false},
                                           ModeCase{"exactly_run", {"run"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryProcess, SecondStartUpAppendsToTheSameLog) {
    const fs::path agent = install(TARNWICK_AGENT_EXE);
    std::vector<std::string> first_run;
    {
        ChildProcess child = start(agent, {"run"});
        // Waiting for the exit before reading makes `first_run` the complete output of the first
        // process.
        ASSERT_EQ(describe(child.wait_for_exit(child_deadline)), "exit 0");
        first_run = read_lines(capture_log());
        ASSERT_FALSE(first_run.empty());
    }
    ChildProcess child = start(agent, {"run"});
    ASSERT_EQ(describe(child.wait_for_exit(child_deadline)), "exit 0");

    const auto both_runs = read_lines(capture_log());
    // Fatal because std::equal below takes no end for the second range and would read past
    // `both_runs` if it were shorter.
    ASSERT_GT(both_runs.size(), first_run.size());
    EXPECT_TRUE(std::equal(first_run.begin(), first_run.end(), both_runs.begin()));
    const auto all = records(capture_log());
    // One record per run: 2 shows that the second process logged its own start and that the first
    // one's record was kept.
    EXPECT_EQ(std::count(all.begin(), all.end(), "[INFO] Starting up"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "[INFO] Capture mode exiting"), 2);
    expect_well_formed(capture_log());
}

enum class LogRemoval { Delete, Rename };

void PrintTo(LogRemoval removal, std::ostream* out) { *out << (removal == LogRemoval::Delete ? "delete" : "rename"); }

class EntryLogRemoved : public EntryProcess, public ::testing::WithParamInterface<LogRemoval> {};

// Takes the log file away from under a running service, by unlinking or renaming it. The process
// must survive this and still exit with 0 on SIGTERM.
TEST_P(EntryLogRemoved, ServiceKeepsRunningAndStopsCleanly) {
    ChildProcess child = start(install(TARNWICK_AGENT_EXE), {});
    ASSERT_TRUE(service_ready(service_log(), child));

    const fs::path moved = agent_dir() / "moved.log";
    if (GetParam() == LogRemoval::Delete) {
        fs::remove(service_log());
    } else {
        fs::rename(service_log(), moved);
    }
    EXPECT_TRUE(child.running());
    child.send(SIGTERM);
    EXPECT_EQ(describe(child.wait_for_exit(child_deadline)), "exit 0");
    if (GetParam() == LogRemoval::Rename) {
        // service_ready has already waited for the second of these records, so both were written
        // before the rename and must have moved with the file.
        EXPECT_TRUE(contains_in_order(records(moved), {"[INFO] Starting up", "[INFO] Running in service mode"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Removals, EntryLogRemoved, ::testing::Values(LogRemoval::Delete, LogRemoval::Rename),
                         [](const auto& info) { return info.param == LogRemoval::Delete ? "deleted" : "renamed"; });

// `fault` is the argument that tells the probe what to do, and also names the case. Each string in
// `expected_in_record` must occur in the single error record.
struct FaultCase {
    const char* fault;
    std::vector<std::string> expected_in_record;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.fault; }

class EntryFatalFault : public EntryProcess, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EntryFatalFault, EndsTheProcessWithOneErrorRecord) {
    const FaultCase& fault = GetParam();
    ChildProcess child = start(install(TARNWICK_FAULT_PROBE_EXE), {fault.fault});
    ASSERT_TRUE(child.started());
    // Exit code 1 sets a handled fault apart from death by signal, which is how an unhandled
    // exception would normally end the process.
    EXPECT_EQ(describe(child.wait_for_exit(child_deadline)), "exit 1") << read_all(service_log());

    std::vector<std::string> errors;
    for (const auto& record : records(service_log())) {
        if (record.starts_with("[ERROR] ")) errors.push_back(record);
    }
    // Exactly one, even for two-panics, where two threads panic together. Fatal, because front()
    // below needs an element.
    ASSERT_EQ(errors.size(), 1u) << read_all(service_log());
    for (const auto& expected : fault.expected_in_record) EXPECT_THAT(errors.front(), HasSubstr(expected));
    // Using the error record itself as the second entry checks that it comes after the start of
    // service mode.
    EXPECT_TRUE(contains_in_order(records(service_log()), {"[INFO] Running in service mode", errors.front()}));
    expect_well_formed(service_log());
}

// The panic cases are split into two substrings, so the source position between the path and the
// message may change without breaking the test.
INSTANTIATE_TEST_SUITE_P(
    Faults, EntryFatalFault,
    ::testing::Values(
        FaultCase{"thread-panic", {"[ERROR] panicked at tests/entry/fault_probe.cpp:", ": probe: thread panic"}},
        FaultCase{"thread-throw", {"uncaught exception: probe: thread throw"}},
        FaultCase{"coroutine-throw", {"uncaught exception: probe: coroutine throw"}},
        FaultCase{"two-panics", {"[ERROR] panicked at tests/entry/fault_probe.cpp:", ": probe: twin panic"}}),
    [](const auto& info) {
        std::string name = info.param.fault;
        // GoogleTest allows just letters, digits and underscores in these names, so thread-panic
        // becomes thread_panic.
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
