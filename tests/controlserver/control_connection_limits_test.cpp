// The control server at its connection caps and out of descriptors, each in a child
// process with an open file limit of the test's choosing.
#include "controlserver/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "controlserver/certificate_chain.h"
#include "core/logging.h"
#include "core/spawn.h"
#include "crypto/certificate.h"
#include "crypto/private_key.h"
#include "crypto/public_key.h"
#include "crypto_test_support.h"
#include "scratch_dir.h"
#include "control_client.h"
#include "tls_test_support.h"
#include "platform/linux/file_config_store.h"

namespace tarnwick::test {
namespace {

// The control server in a process of its own, under an open file limit of the test's
// choosing, so that running out of descriptors hits it and not the test. Driven over a
// pipe; the child answers each command with one byte once it is done.
class ServerProcess {
public:
    enum Command : char {
        hoard = 'h',    // take every descriptor still free, as a leak elsewhere in the agent would
        release = 'r',  // give them back
        quit = 'q',
    };

    ServerProcess(const fs::path& dir, std::uint64_t open_file_limit, const std::string& trust_anchor_pem) {
        int commands[2];
        int answers[2];
        if (::pipe2(commands, O_CLOEXEC) != 0) return;
        if (::pipe2(answers, O_CLOEXEC) != 0) {
            ::close(commands[0]);
            ::close(commands[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(commands[1]);
            ::close(answers[0]);
            ::_exit(serve(dir, open_file_limit, trust_anchor_pem, commands[0], answers[1]));
        }
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
        std::uint16_t port = 0;
        if (pid_ > 0 && receive(&port, sizeof port)) port_ = port;
    }

    ~ServerProcess() {
        if (pid_ > 0) {
            if (!send(quit)) ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (commands_ >= 0) ::close(commands_);
        if (answers_ >= 0) ::close(answers_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The listening port, 0 if the server did not start.
    std::uint16_t port() const { return port_; }

    bool send(Command command) {
        char done = 0;
        return ::write(commands_, &command, 1) == 1 && receive(&done, 1) && done == command;
    }

private:
    bool receive(void* data, std::size_t size) {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            pollfd readable{.fd = answers_, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) != 1) return false;
            const ssize_t got = ::read(answers_, bytes, size);
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    // The child's whole life; its result is the child's exit status.
    static int serve(const fs::path& dir, std::uint64_t open_file_limit, const std::string& trust_anchor_pem,
                     int commands, int answers) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        limit.rlim_cur = open_file_limit;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        if (!logging::install_file_logger(dir / "agent.log")) return 3;
        auto config = Config::create(dir / "key.pem", platform::file_config_store(dir / "registry"));
        if (!config) return 4;

        asio::io_context io;
        auto work = std::make_optional(asio::make_work_guard(io));
        auto events = std::make_shared<BoundedChannel<ControlServerEvent>>(io.get_executor(), 1);
        auto server = ControlServer::create(
            io.get_executor(), std::make_shared<SharedConfig>(std::move(*config)),
            {.address = "127.0.0.1",
             .trust_anchor_pem = trust_anchor_pem,
             .os_name_and_version = [] { return std::pair<std::string, std::string>("Testix", "24.1"); },
             .console_user = [] { return std::optional<std::string>(); }});
        asio::co_spawn(io, server->start(events), [](std::exception_ptr, Result<void>) {});
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

        std::uint16_t port = 0;
        eventually(bound, [&] { return server->listening_port().has_value(); });
        if (server->listening_port()) port = *server->listening_port();
        if (::write(answers, &port, sizeof port) != sizeof port) return 5;

        std::vector<int> hoarded;
        for (;;) {
            char command = quit;
            if (::read(commands, &command, 1) != 1) command = quit;
            if (command == hoard) {
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hoarded.push_back(fd);
            } else if (command == release) {
                for (int fd : hoarded) ::close(fd);
                hoarded.clear();
            } else {
                server->stop();
                events->close();
                work.reset();
                for (auto& thread : threads) thread.join();
                return ::write(answers, &command, 1) == 1 ? 0 : 5;
            }
            if (::write(answers, &command, 1) != 1) return 5;
        }
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    std::uint16_t port_ = 0;
};

// Plain TCP connections from `source` that never begin a TLS handshake.
class Flood {
public:
    Flood(const char* source, std::uint16_t port, std::size_t count) {
        sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
        sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                break;
            }
            sockets_.push_back(fd);
        }
    }
    ~Flood() {
        for (int fd : sockets_) ::close(fd);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    std::size_t size() const { return sockets_.size(); }

    // How many the server has closed: the server sends nothing before a ClientHello, so
    // a connection that reads as ready has ended.
    std::size_t closed() const {
        std::vector<pollfd> polled;
        for (int fd : sockets_) polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        ::poll(polled.data(), polled.size(), 0);
        return static_cast<std::size_t>(std::ranges::count_if(polled, [](const pollfd& p) { return p.revents != 0; }));
    }

private:
    std::vector<int> sockets_;
};

// Forks: the test itself must not have started threads of its own before.
class ControlConnectionLimitsTest : public ::testing::Test {
protected:
    // Low enough that a flood a test can afford exhausts it.
    static constexpr std::uint64_t open_file_limit = 128;
    static constexpr ControlServer::ConnectionCaps caps = {64, 16};

    std::string trust_anchor() const { return to_pem(client_ca_.certificate.get()); }

    // GET /status as a manager from `source`, each step within `limit`.
    std::optional<Response> status_from(std::uint16_t port, std::string_view source,
                                        std::chrono::steady_clock::duration limit) const {
        Client manager(ClientOptions{.credentials = &manager_}, limit);
        if (!manager.connect(port, source)) return std::nullopt;
        return manager.send(get("/status"));
    }

    // Once connections that held a cap have gone, the server takes new ones again.
    bool served_again(std::uint16_t port, std::string_view source) const {
        return eventually(bound, [&] {
            auto response = status_from(port, source, 2s);
            return response && response->result() == http::status::ok;
        });
    }

    ScratchDir dir_;
    Credentials client_ca_ = make_authority("control clients");
    Credentials manager_ = issue_client(client_ca_, {utf8_cn("management")});
};

TEST(ControlConnectionCaps, FollowTheOpenFileLimitDownToOne) {
    const struct {
        std::uint64_t open_file_limit;
        ControlServer::ConnectionCaps caps;
    } cases[] = {
        {1u << 20, {ControlServer::max_connections, ControlServer::max_handshakes_per_source}},
        {1024, {256, 16}},
        {128, {64, 16}},
        {40, {20, 5}},
        {4, {2, 1}},
        {0, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open_file_limit);
        const auto caps = ControlServer::connection_caps(c.open_file_limit);
        EXPECT_EQ(caps.connections, c.caps.connections);
        EXPECT_EQ(caps.handshakes_per_source, c.caps.handshakes_per_source);
    }
}

TEST_F(ControlConnectionLimitsTest, OneHostsFloodLeavesManagersServedAndOnlyItsHandshakeCapOpen) {
    ASSERT_EQ(ControlServer::connection_caps(open_file_limit), caps);
    ServerProcess server(dir_, open_file_limit, trust_anchor());
    ASSERT_NE(server.port(), 0) << read_file(dir_ / "agent.log");
    {
        // More than the server has descriptors.
        Flood flood("127.0.0.2", server.port(), 2 * open_file_limit);
        ASSERT_EQ(flood.size(), 2 * open_file_limit);

        // Served now, not once the flood's handshakes have timed out (10 s).
        auto response = status_from(server.port(), "127.0.0.1", 2s);
        ASSERT_TRUE(response) << "a manager was locked out";
        EXPECT_EQ(response->result(), http::status::ok);

        EXPECT_TRUE(eventually(bound, [&] { return flood.closed() == flood.size() - caps.handshakes_per_source; }))
            << flood.closed() << " of " << flood.size() << " closed";
    }
    EXPECT_TRUE(served_again(server.port(), "127.0.0.2"));
}

TEST_F(ControlConnectionLimitsTest, AtTheTotalCapTheLongestHandshakesMakeRoom) {
    ServerProcess server(dir_, open_file_limit, trust_anchor());
    ASSERT_NE(server.port(), 0) << read_file(dir_ / "agent.log");
    // Each source within its handshake cap, together half as much again as the total cap.
    std::vector<std::unique_ptr<Flood>> floods;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
        floods.push_back(std::make_unique<Flood>(source, server.port(), caps.handshakes_per_source));
        ASSERT_EQ(floods.back()->size(), caps.handshakes_per_source);
    }
    const auto closed = [&] {
        std::vector<std::size_t> counts;
        for (const auto& flood : floods) counts.push_back(flood->closed());
        return counts;
    };
    // The first two sources' connections, the oldest, were cut.
    const std::vector<std::size_t> expected = {16, 16, 0, 0, 0, 0};
    EXPECT_TRUE(eventually(bound, [&] { return closed() == expected; })) << ::testing::PrintToString(closed());

    // A manager is served although every place was taken, and cuts one more.
    auto response = status_from(server.port(), "127.0.0.1", 2s);
    ASSERT_TRUE(response) << "a manager was locked out";
    EXPECT_EQ(response->result(), http::status::ok);
    EXPECT_TRUE(eventually(bound, [&] { return closed() == std::vector<std::size_t>{16, 16, 1, 0, 0, 0}; }))
        << ::testing::PrintToString(closed());
}

TEST_F(ControlConnectionLimitsTest, AcceptingWithoutDescriptorsBacksOffAndServesOnceSomeAreFree) {
    ServerProcess server(dir_, open_file_limit, trust_anchor());
    ASSERT_NE(server.port(), 0) << read_file(dir_ / "agent.log");
    ASSERT_TRUE(server.send(ServerProcess::hoard));

    auto waiting = std::async(std::launch::async, [&] { return status_from(server.port(), "127.0.0.1", bound); });
    Flood flood("127.0.0.2", server.port(), 8);
    // A window in which every attempt to accept fails.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(server.send(ServerProcess::release));

    // The longest back-off is well within this.
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "the waiting manager was not served";
    auto response = waiting.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::ok);

    // With back-off from 50 ms, a second of failures takes a handful of attempts; a retry
    // at once would have taken thousands.
    const std::string log = read_file(dir_ / "agent.log");
    std::smatch recovered;
    ASSERT_TRUE(std::regex_search(log, recovered, std::regex(R"(Accepting control connections again after (\d+) failed attempts)")))
        << log;
    EXPECT_LE(std::stoul(recovered[1]), 10u) << log;
    EXPECT_THAT(log, HasSubstr("[WARN] Accepting control connections failed: Too many open files; trying again with back-off"));
}

}  // namespace
}  // namespace tarnwick::test
