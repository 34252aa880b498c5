// The built agent in service mode as a real process: how it stops on SIGTERM and how it
// ends when its control port is taken. Each test runs a private copy of the executable,
// so that the log lands in the test's own directory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::uint16_t kControlPort = 30000;
constexpr auto kBound = 20s;

template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "[LEVEL] message" of every record, without the time of day.
std::vector<std::string> records(const fs::path& file) {
    std::vector<std::string> result;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) result.push_back(line.size() > 9 ? line.substr(9) : line);
    return result;
}

bool has_record(const fs::path& file, const std::string& record) {
    const auto all = records(file);
    return std::find(all.begin(), all.end(), record) != all.end();
}

sockaddr_in loopback_or_any(std::uint32_t address) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(kControlPort);
    endpoint.sin_addr.s_addr = htonl(address);
    return endpoint;
}

bool control_port_accepts() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in endpoint = loopback_or_any(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0;
    ::close(fd);
    return connected;
}

// Holds the control port the way another program would: listening on every address.
// Address reuse lets it bind despite connections of earlier tests in TIME_WAIT; Linux
// still refuses a second listener on the port, with or without reuse.
class PortSquatter {
public:
    PortSquatter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in endpoint = loopback_or_any(INADDR_ANY);
        const int reuse = 1;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
            ::listen(fd_, 1) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~PortSquatter() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortSquatter(const PortSquatter&) = delete;
    PortSquatter& operator=(const PortSquatter&) = delete;

    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

std::string describe(const std::optional<int>& status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

// A started agent; killed if still running when the test ends, and always reaped.
class Agent {
public:
    Agent(const fs::path& program, const fs::path& working_directory) {
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
        // SIGTERM must reach the agent with its default disposition and unmasked, whatever
        // the test runner set.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &stop_signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    bool started() const { return pid_ > 0; }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == 0) return true;
        if (reaped == pid_) status_ = status;
        pid_ = -1;
        return false;
    }

    std::optional<int> wait_for_exit() {
        eventually([this] { return !running(); });
        return status_;
    }

    void send(int signal) const {
        if (pid_ > 0) ::kill(pid_, signal);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class AgentService : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarnwick-service-process-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directory(root_ / "agent");
        fs::create_directory(root_ / "elsewhere");
        agent_ = root_ / "agent" / fs::path(TARNWICK_AGENT_EXE).filename();
        fs::copy_file(TARNWICK_AGENT_EXE, agent_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path log() const { return root_ / "agent" / "tarnwick.log"; }
    Agent start() const { return Agent(agent_, root_ / "elsewhere"); }

    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const auto& record : records(log())) {
            if (record.starts_with("[ERROR]")) found.push_back(record);
        }
        return found;
    }

private:
    fs::path root_;
    fs::path agent_;
};

TEST_F(AgentService, SigtermWhileServingStopsEverythingInOrder) {
    Agent agent = start();
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] {
        return has_record(log(), "[INFO] Listening on control server") && control_port_accepts();
    })) << read_all(log());
    ASSERT_TRUE(agent.running());

    agent.send(SIGTERM);
    EXPECT_EQ(describe(agent.wait_for_exit()), "exit 0") << read_all(log());

    const std::vector<std::string> expected = {
        "[INFO] Listening on control server", "[INFO] Stopping remote desktop servers", "[INFO] Stopping IPC task",
        "[INFO] Service stopping, waiting for tasks to finish", "[INFO] Service stopped"};
    std::vector<std::string> seen;
    for (const auto& record : records(log())) {
        if (std::find(expected.begin(), expected.end(), record) != expected.end()) seen.push_back(record);
    }
    EXPECT_EQ(seen, expected) << read_all(log());
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(AgentService, TakenControlPortEndsTheProcessWithOneError) {
    PortSquatter squatter;
    ASSERT_EQ(squatter.error(), "") << "the test could not take port " << kControlPort;

    Agent agent = start();
    ASSERT_TRUE(agent.started());
    EXPECT_EQ(describe(agent.wait_for_exit()), "exit 1") << read_all(log());

    const auto found = errors();
    ASSERT_EQ(found.size(), 1u) << read_all(log());
    EXPECT_THAT(found.front(), HasSubstr("Failed to listen on 0.0.0.0:30000"));
    EXPECT_FALSE(has_record(log(), "[INFO] Service stopped"));
}

}  // namespace
