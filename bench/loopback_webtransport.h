#pragma once

// What the benchmarks that pit the WebTransport server, in this process, against QUIC
// test clients in a child process share: the fork (before any thread exists, so that the
// CPU time and memory measured here are the server's own), the pipes between the two,
// and the server on an ephemeral loopback port with the threads of its runtime. Include
// only from a benchmark's source file: it brings in Asio.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "crypto/key_generation.h"
#include "crypto/private_key.h"
#include "webtransport/quic_session_acceptor.h"
#include "webtransport/webtransport_server.h"

namespace tarnwick::bench {

inline void write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("pipe write failed: ") + std::strerror(errno));
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// False at end of file.
inline bool read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("pipe read failed: ") + std::strerror(errno));
        if (n == 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Bound on every wait for the server's set-up and shutdown.
inline constexpr std::chrono::seconds server_wait_limit{20};

template <typename T>
T wait_bounded(std::future<T>& future, const char* what) {
    if (future.wait_for(server_wait_limit) != std::future_status::ready) {
        throw std::runtime_error(std::string(what) + " did not complete");
    }
    return future.get();
}

// Runs `client(from_server, to_server, options)` in a child process forked now and
// `server(child, to_client, from_client, options)` here; the child ends with the
// client's value. Call before any thread exists.
template <typename Options>
int fork_client_and_server(const Options& options, int (*client)(int, int, const Options&),
                           int (*server)(pid_t, int, int, const Options&)) {
    int to_client[2], from_client[2];
    if (::pipe2(to_client, O_CLOEXEC) != 0 || ::pipe2(from_client, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::close(to_client[1]);
        ::close(from_client[0]);
        int rc = 1;
        try {
            rc = client(to_client[0], from_client[1], options);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "client process: %s\n", e.what());
        }
        std::_Exit(rc);
    }
    ::close(to_client[0]);
    ::close(from_client[1]);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return server(child, to_client[1], from_client[0], options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "server process: %s\n", e.what());
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return 1;
    }
}

// The WebTransportServer on the QUIC endpoint as the service runs it, bound to an
// ephemeral port on 127.0.0.1, its runtime on `threads` threads, and a stand-in for the
// service's loop that takes its events and counts sessions coming and going.
class LoopbackWebTransportServer {
public:
    // Makes the file transfer handler on the runtime's executor; none: transfers refused.
    using FileTransfersFactory =
        std::function<std::shared_ptr<WebTransportFileTransferHandler>(boost::asio::any_io_executor)>;

    explicit LoopbackWebTransportServer(unsigned threads, const FileTransfersFactory& make_file_transfers = {})
        : io_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(io_)) {
        for (unsigned i = 0; i < threads; ++i) runners_.emplace_back([this] { io_.run(); });
        try {
            start(make_file_transfers ? make_file_transfers(io_.get_executor())
                                      : std::make_shared<RefusingFileTransferHandler>());
        } catch (...) {
            halt();
            throw;
        }
    }
    ~LoopbackWebTransportServer() {
        try {
            stop();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stopping the server: %s\n", e.what());
        }
        halt();
    }
    LoopbackWebTransportServer(const LoopbackWebTransportServer&) = delete;
    LoopbackWebTransportServer& operator=(const LoopbackWebTransportServer&) = delete;

    std::uint16_t port() const { return port_; }
    boost::asio::io_context& io() { return io_; }
    WebTransportServer& server() { return *server_; }
    std::size_t connected() const { return counts_->connected.load(); }
    std::size_t disconnected() const { return counts_->disconnected.load(); }

    // Admits a WebTransport client `username` with `permissions`; its token.
    std::string add_peer(std::uint64_t client_id, const std::string& username, PermissionSet permissions = {}) {
        ConnectionRequest request;
        request.protocol.value = ConnectionRequestProtocol::WebTransport{};
        request.settings.overlay_address = "127.0.0.1";
        request.settings.username = username;
        request.settings.permissions = std::move(permissions);
        auto reply_future =
            boost::asio::co_spawn(io_, in_optional(server_->add_peer(client_id, request)), boost::asio::use_future);
        auto reply = std::move(*wait_bounded(reply_future, "add_peer"));
        if (!reply) throw std::runtime_error("add_peer failed: " + reply.error().to_string());
        return std::get<ConnectionReply::WebTransport>(reply->data).token;
    }

    // Stops the server and waits for its tasks; once.
    void stop() {
        if (!server_ || stopped_) return;
        stopped_ = true;
        auto stopped = boost::asio::co_spawn(io_, server_->stop(), boost::asio::use_future);
        wait_bounded(stopped, "stop");
        wait_bounded(started_, "start");
        events_->close();
        wait_bounded(drained_, "draining the events");
    }

private:
    struct Counts {
        std::atomic<std::size_t> connected{0};
        std::atomic<std::size_t> disconnected{0};
    };

    template <typename T>
    static boost::asio::awaitable<std::optional<T>> in_optional(boost::asio::awaitable<T> task) {
        co_return co_await std::move(task);
    }

    static boost::asio::awaitable<void> drain_events(std::shared_ptr<ServerEventChannel> events,
                                                     std::shared_ptr<Counts> counts) {
        for (std::size_t i = 0; i < 1'000'000; ++i) {
            auto event = co_await events->receive();
            if (!event) co_return;
            if (std::holds_alternative<RemoteDesktopServerEvent::ClientConnected>(event->value)) ++counts->connected;
            if (std::holds_alternative<RemoteDesktopServerEvent::ClientDisconnected>(event->value)) {
                ++counts->disconnected;
            }
        }
    }

    void start(std::shared_ptr<WebTransportFileTransferHandler> file_transfers) {
        auto key = crypto::generate_p256_key();
        if (!key) throw std::runtime_error("no key");
        auto pkcs8 = crypto::to_pkcs8(key->get());
        if (!pkcs8) throw std::runtime_error("no PKCS#8 key");

        // Loopback only, on a port the system picks; the factory's acceptor tells which.
        auto bound = std::make_shared<std::promise<std::uint16_t>>();
        auto port_future = bound->get_future();
        auto factory = [quic = webtransport::quic_endpoint_factory({}, boost::asio::ip::make_address("127.0.0.1")),
                        bound](boost::asio::any_io_executor executor, std::shared_ptr<RotatingCertResolver> certificates,
                               std::uint16_t port) -> Result<std::unique_ptr<webtransport::TransportSessionAcceptor>> {
            auto acceptor = quic(std::move(executor), std::move(certificates), port);
            if (acceptor) {
                const auto address = (*acceptor)->local_address();
                bound->set_value(static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1))));
            }
            return acceptor;
        };
        server_ = std::make_unique<WebTransportServer>(io_.get_executor(), std::move(*pkcs8), 0, factory,
                                                       std::move(file_transfers));
        events_ = std::make_shared<ServerEventChannel>(io_.get_executor(), 32);
        drained_ = boost::asio::co_spawn(io_, drain_events(events_, counts_), boost::asio::use_future);
        started_ = boost::asio::co_spawn(io_, server_->start(events_), boost::asio::use_future);
        port_ = wait_bounded(port_future, "binding the endpoint");
    }

    void halt() {
        work_.reset();
        io_.stop();
        for (auto& runner : runners_) runner.join();
        runners_.clear();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> runners_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
    std::unique_ptr<WebTransportServer> server_;
    std::shared_ptr<ServerEventChannel> events_;
    std::future<void> drained_;
    std::future<void> started_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

}  // namespace tarnwick::bench
