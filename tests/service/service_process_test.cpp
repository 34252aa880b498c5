// The built agent in service mode as a real process: how it stops on SIGTERM and how it
// ends when its control port is taken. Each test runs a private copy of the executable,
// so that the log lands in the test's own directory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "scratch_dir.h"
#include "service/ports.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using namespace tarnwick::test;

// Longest wait for a state or an exit. Polling returns as soon as the condition holds, so only a
// failing run spends it all.
constexpr auto time_bound = 20s;

// Matches the whole record after records() has cut its time, not a part of it. A log that does not
// exist yet yields no records and so false, which lets callers poll from the moment of the start.
bool has_record(const fs::path& file, const std::string& record) {
    const auto all = records(file);
    return std::find(all.begin(), all.end(), record) != all.end();
}

// Takes the address in host byte order, as INADDR_LOOPBACK and INADDR_ANY are defined, and
// converts it here together with the port.
sockaddr_in loopback_or_any(std::uint32_t address) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(tarnwick::control_api_port);
    endpoint.sin_addr.s_addr = htonl(address);
    return endpoint;
}

// Probes with a real connection and drops it at once. Failure to create the socket also counts as
// not accepting, so a polling caller simply tries again.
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
        // The chain stops at the first call that fails, so errno still belongs to that call when
        // its text is stored.
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
            ::listen(fd_, 1) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~PortSquatter() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    PortSquatter(const PortSquatter&) = delete;
    PortSquatter& operator=(const PortSquatter&) = delete;

    // Empty when the port is held. The constructor does not throw, so a test has to check this
    // before relying on the port.
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// The process starts in "elsewhere" while the log is read from "agent", so these tests also hold
// the agent to logging beside its executable rather than in its working directory. A ChildProcess
// local to a test body is gone before root_ is destroyed.
class AgentService : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(root_ / "agent");
        fs::create_directory(root_ / "elsewhere");
        agent_ = root_ / "agent" / fs::path(TARNWICK_AGENT_EXE).filename();
        fs::copy_file(TARNWICK_AGENT_EXE, agent_);
    }

    fs::path log() const { return root_ / "agent" / "tarnwick.log"; }
    ChildProcess start() const { return ChildProcess(agent_, {}, root_ / "elsewhere"); }

    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const auto& record : records(log())) {
            if (record.starts_with("[ERROR]")) found.push_back(record);
        }
        return found;
    }

private:
    ScratchDir root_;
    fs::path agent_;
};

TEST_F(AgentService, SigtermWhileServingStopsEverythingInOrder) {
    ChildProcess agent = start();
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually(time_bound, [&] {
        return has_record(log(), "[INFO] Listening on control server") && control_port_accepts();
    })) << read_all(log());
    // Rules out a process that logged, accepted and then died, so the exit below can be put down
    // to the signal.
    ASSERT_TRUE(agent.running());

    agent.send(SIGTERM);
    // Death by the default action of SIGTERM would read "signal 15" here; "exit 0" needs the agent
    // to handle it.
    EXPECT_EQ(describe(agent.wait_for_exit(time_bound)), "exit 0") << read_all(log());

    const std::vector<std::string> expected = {
        "[INFO] Listening on control server", "[INFO] Stopping remote desktop servers", "[INFO] Stopping IPC task",
        "[INFO] Service stopping, waiting for tasks to finish", "[INFO] Service stopped"};
    // Keeps just the expected records, in log order. Other records may come between them, but a
    // missing, repeated or misplaced one makes the lists differ.
    std::vector<std::string> seen;
    for (const auto& record : records(log())) {
        if (std::find(expected.begin(), expected.end(), record) != expected.end()) seen.push_back(record);
    }
    EXPECT_EQ(seen, expected) << read_all(log());
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(AgentService, TakenControlPortEndsTheProcessWithOneError) {
    // Declared before the agent so that it is destroyed after it and holds the port for the whole
    // life of the process.
    PortSquatter squatter;
    ASSERT_EQ(squatter.error(), "") << "the test could not take port " << tarnwick::control_api_port;

    ChildProcess agent = start();
    ASSERT_TRUE(agent.started());
    EXPECT_EQ(describe(agent.wait_for_exit(time_bound)), "exit 1") << read_all(log());

    const auto found = errors();
    // Has to be fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(found.size(), 1u) << read_all(log());
    EXPECT_THAT(found.front(), HasSubstr("Failed to listen on 0.0.0.0:30000"));
    EXPECT_FALSE(has_record(log(), "[INFO] Service stopped"));
}

}  // namespace
