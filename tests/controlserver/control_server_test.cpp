/*
 * Runs a control server on the loopback interface and drives it with TLS clients, checking who is
 * admitted, what the endpoints answer, which certificate is stored and served, and how connections
 * end. The server and a fake orchestrator are coroutines on one io_context with two threads,
 * joined by the events_ channel, while the test thread acts as a blocking client. A test prepares
 * files, network ID and trust anchor, calls start_server() and then sends requests. mutex_ guards
 * what the test thread shares with the coroutines. Restart tests stop the server, load the config
 * anew and start again, so the next server works from what was stored.
 */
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

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logging::install_file_logger(log_file_));
        config_ = load_config();
        auto key = crypto::load_private_key(config_->read([](const Config& c) { return c.private_key(); }));
        ASSERT_TRUE(key) << key.error();
        agent_key_ = std::move(*key);
        // Two threads let handlers run in parallel, so state shared with them needs mutex_. work_
        // already exists at this point and keeps run() from returning while there is nothing to
        // do.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        asio::co_spawn(io_, orchestrate(), rethrow_fault);
    }

    // Shuts down in an order that lets the io_context run dry by itself: the server stops, the
    // channel closes so that orchestrate() leaves its loop, and the work guard goes. If the
    // context has not stopped within the bound, some coroutine or timer is still pending and the
    // test fails. io_.stop() then forces run() to return, so that the joins cannot hang.
    void TearDown() override {
        if (server_) stop_server();
        events_->close();
        work_.reset();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(io_.stopped()) << "the server left work behind after stop()";
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    // Uses the same paths on each call, so a later call sees what an earlier server stored. It
    // returns a separate object and leaves config_ alone; a restart test has to assign the result
    // itself.
    std::shared_ptr<SharedConfig> load_config() {
        auto config = Config::create(dir_ / "key.pem", platform::file_config_store(dir_ / "registry"));
        if (!config) throw std::runtime_error(config.error().to_string());
        return std::make_shared<SharedConfig>(std::move(*config));
    }

    // Call this before start_server(), because the routes go by the network ID that was present
    // when the server started.
    void configure_network_id(std::string id) {
        ASSERT_TRUE(config_->write([&](Config& c) { return c.set_network_id(std::move(id)); }));
    }

    // Reads the config in memory. To check what reached the disk, a test goes through a fresh
    // load_config() instead.
    std::optional<std::string> network_id() const {
        return config_->read([](const Config& c) { return c.network_id(); });
    }

    // Starts a control server on the current files and waits until it listens.
    void start_server() {
        // Port 0 lets the system pick a free port, which is read back below, so test processes can
        // run side by side. The short handshake limit is there for the test with a silent client,
        // which would otherwise have to wait out the production limit.
        ControlServerOptions options{
            .address = "127.0.0.1",
            .port = 0,
            .cert_file = cert_file_,
            .handshake_limit = 300ms,
            .trust_anchor_pem = compiled_in_anchor_ ? std::string() : to_pem(client_ca_.certificate.get()),
            .os_name_and_version = [] { return std::pair<std::string, std::string>("Testix", "24.1"); },
            .console_user =
                [this] {
                    // The server calls this on an io_ thread while the test may be changing the
                    // value through set_console_user(), hence the lock.
                    std::lock_guard lock(mutex_);
                    return console_user_;
                },
        };
        server_ = ControlServer::create(io_.get_executor(), config_, std::move(options));
        // The completion handler runs on an io_ thread long after this function has returned, so
        // it shares ownership of the promise. An exception out of start() travels through the same
        // future and surfaces in stop_server().
        auto finished = std::make_shared<std::promise<Result<void>>>();
        finished_ = finished->get_future();
        asio::co_spawn(io_, server_->start(events_), [finished](std::exception_ptr fault, Result<void> result) {
            if (fault) finished->set_exception(fault);
            else finished->set_value(std::move(result));
        });
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // The wait on finished_ doubles as the 10 ms pause between polls, and it ends the loop
        // early when start() returns without ever listening.
        while (!server_->listening_port() && finished_.wait_for(10ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
        }
        // A failed assertion leaves this helper but not the calling test, which then goes on with
        // port_ unchanged.
        ASSERT_TRUE(server_->listening_port()) << "the control server did not start listening";
        port_ = *server_->listening_port();
    }

    // Stops the server and returns what start() returned.
    Result<void> stop_server() {
        server_->stop();
        // Moving the pointer out leaves server_ null, so TearDown does not stop the same server
        // again, and the fixture's reference ends with this function. The bounded wait turns a
        // start() that hangs into a failure instead of a stuck test run.
        auto server = std::move(server_);
        if (finished_.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "start() did not return after stop()";
            return fail("start() still running");
        }
        return finished_.get();
    }

    // The common name is what admission goes by: with network ID "0a1b" configured, the name
    // "0a1b.tarnwick" is let in.
    Credentials client(std::string common_name) const { return issue_client(client_ca_, {utf8_cn(std::move(common_name))}); }

    // The client is given the address of the credentials, so callers keep them in a local variable
    // while they use the connection. A failed connect is recorded as a test failure and the client
    // is returned all the same.
    std::unique_ptr<Client> connect(const Credentials& credentials) {
        auto client = std::make_unique<Client>(&credentials);
        EXPECT_TRUE(client->connect(port_)) << "no TLS connection";
        return client;
    }

    // One request on a connection of its own.
    std::optional<Response> request_as(const Credentials& credentials, Request request) {
        // The client is a temporary, so its connection is gone by the time the caller looks at the
        // response.
        return connect(credentials)->send(std::move(request));
    }

    // A certificate for the agent's key from a management authority of the test's own.
    crypto::X509Ptr signed_for_agent(const Credentials& issuer) {
        // Issued for the agent's own public key, which is what "/cert" demands. The issuer need
        // not be client_ca_: that authority vouches for callers, not for the agent.
        return make_certificate({.subject = {utf8_cn("agent")}}, agent_key_.get(), &issuer);
    }

    std::vector<crypto::Der> served_chain() {
        // Opens a new connection on purpose. The certificate is chosen during the handshake, so a
        // connection that is already open would go on showing the earlier one.
        const Credentials caller = client("0a1b.tarnwick");
        return connect(caller)->server_chain();
    }

    // Empties the list as it returns it, so a second call yields just the requests that arrived
    // since the first.
    std::vector<ConnectionRequest> take_received() {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }

    // What the fake orchestrator does with each start request. By default it answers
    // with a WebRTC reply that names the requesting user.
    using Answer = std::function<void(StartConnectionRequest)>;
    void answer_with(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // Builds the answer from the request's own user name and permissions, so a test can tell from
    // a response which request it belongs to.
    static ConnectionReply reply_for(const ConnectionRequest& request) {
        return ConnectionReply::web_rtc("answer for " + request.settings.username, request.settings.permissions);
    }

    void set_console_user(std::optional<std::string> user) {
        std::lock_guard lock(mutex_);
        console_user_ = std::move(user);
    }

    // Comes first because the log and certificate paths are initialised from it.
    ScratchDir dir_;
    fs::path log_file_ = dir_ / "agent.log";
    fs::path cert_file_ = dir_ / "cert.pem";
    Credentials client_ca_ = make_authority("control clients");
    // Set this before start_server() to have callers judged by the authority built into the agent
    // instead of client_ca_.
    bool compiled_in_anchor_ = false;
    std::shared_ptr<SharedConfig> config_;
    crypto::EvpPkeyPtr agent_key_;

    std::mutex mutex_;
    std::optional<std::string> console_user_;
    std::vector<ConnectionRequest> received_;
    Answer answer_ = [](StartConnectionRequest start) { start.reply.send(reply_for(start.request)); };

    asio::io_context io_;
    // Keeps run() from returning while no handler is pending. It is optional so that TearDown can
    // drop it and let the threads finish.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<BoundedChannel<ControlServerEvent>> events_ =
        std::make_shared<BoundedChannel<ControlServerEvent>>(io_.get_executor(), 32);
    std::shared_ptr<ControlServer> server_;
    std::future<Result<void>> finished_;
    std::uint16_t port_ = 0;

private:
    // Receives until the channel is closed, then returns. The lock is taken after the co_await and
    // released before the next one, which matters because the coroutine may resume on the other
    // thread and a mutex must be unlocked by the thread that locked it.
    asio::awaitable<void> orchestrate() {
        while (auto event = co_await events_->receive()) {
            std::lock_guard lock(mutex_);
            // Recorded before it is answered, so a test that has its response will find the
            // request in take_received().
            received_.push_back(event->start.request);
            // Runs with mutex_ held, so an answer function must not call answer_with(),
            // take_received() or set_console_user(); the mutex is not recursive and the call would
            // deadlock. It also means that answers run one at a time.
            answer_(std::move(event->start));
        }
    }
};

TEST_F(ControlServerTest, WithoutNetworkIdEveryClientOfTheCompiledInAuthorityReachesEveryEndpoint) {
    auto dev = dev_ca();
    if (!dev) GTEST_SKIP() << "the compiled-in CA is not this build's development CA";
    // Has to precede start_server(), which copies the choice into the server's options.
    compiled_in_anchor_ = true;
    start_server();

    // With no network ID configured, the form of the name does not matter: one without the suffix,
    // one in upper case and one with nothing before the suffix are admitted alike.
    for (const char* common_name : {"management", "ffff.tarnwick", "0A1B.tarnwick", ".tarnwick"}) {
        SCOPED_TRACE(common_name);
        const Credentials caller = issue_client(*dev, {utf8_cn(common_name)});
        auto connection = connect(caller);
        const struct {
            Request request;
            http::status status;
        } cases[] = {
            {get("/status"), http::status::ok},
            {get("/csr"), http::status::ok},
            {post_start(std::string(start_body)), http::status::ok},
            // The handler itself refuses this body, before the caller's name is looked at.
            {post("/cert", "\xff\xfe"), http::status::bad_request},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.request.target());
            auto response = connection->send(c.request);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->result(), c.status);
        }
    }
    // The one "/cert" request in the table was refused for its body, so no caller's name may have
    // been adopted as the network ID.
    EXPECT_EQ(network_id(), std::nullopt);
}

TEST_F(ControlServerTest, StatusHasFixedKeysInOrderAndTheLatestSessionList) {
    start_server();
    const Credentials caller = client("management");
    auto connection = connect(caller);

    auto before = connection->send(get("/status"));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->result(), http::status::ok);
    EXPECT_EQ((*before)[http::field::content_type], "application/json");
    // Compared as text and not as parsed JSON, because the order of the keys is part of what is
    // promised. Without a console user the field is null; it is not left out.
    EXPECT_EQ(before->body(),
              R"({"agent_version":"1.13.0","os_name":"Testix","os_version":"24.1","current_user":null,"sessions":[]})");

    set_console_user("carol");
    // The second ID is 2^64 - 1, the largest unsigned 64-bit value. Passing through a signed
    // integer would turn it into -1, and a double would round it. The quotes in the user name
    // check the escaping.
    server_->set_sessions({{3, "alice"}, {18446744073709551615ull, "bob \"b\""}});
    auto after = connection->send(get("/status"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body(),
              R"({"agent_version":"1.13.0","os_name":"Testix","os_version":"24.1","current_user":"carol",)"
              R"("sessions":[{"id":3,"username":"alice"},{"id":18446744073709551615,"username":"bob \"b\""}]})");

    // Each call replaces the whole list, so an empty one clears the sessions set before.
    server_->set_sessions({});
    auto emptied = connection->send(get("/status"));
    ASSERT_TRUE(emptied);
    EXPECT_THAT(emptied->body(), HasSubstr(R"("sessions":[])"));
}

TEST_F(ControlServerTest, CsrHandsOutThePublicKeyOfTheConfiguredKey) {
    start_server();
    const Credentials caller = client("management");
    auto connection = connect(caller);

    auto response = connection->send(get("/csr"));

    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::ok);
    EXPECT_EQ((*response)[http::field::content_type], "application/json");
    const auto expected = crypto::public_key_pem(agent_key_.get());
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_THAT(*expected, StartsWith("-----BEGIN PUBLIC KEY-----"));
    // Compares parsed values, so the way the PEM's line breaks are escaped inside the JSON string
    // does not matter.
    EXPECT_EQ(boost::json::parse(response->body()), (boost::json::object{{"public_key", *expected}}));
    // The self-signed certificate the server presents is for the same key.
    const auto chain = connection->server_chain();
    ASSERT_EQ(chain.size(), 1u);
    auto shown = crypto::parse_certificate(chain[0]);
    ASSERT_TRUE(shown);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(shown->get()), agent_key_.get()), 1);
}

// Also shows keep-alive: every request, answered or refused, travels on one connection.
TEST_F(ControlServerTest, UnknownPathsAre404AndWrongMethods405OnOneConnection) {
    start_server();
    const Credentials caller = client("management");
    auto connection = connect(caller);
    // A query string is ignored when matching, while letter case and a trailing slash are not. A
    // known path with the wrong method gives 405, an unknown path 404. The closing "/csr" row
    // shows that the connection is still in step after nine refusals.
    const struct {
        http::verb method;
        const char* target;
        http::status status;
    } cases[] = {
        {http::verb::get, "/status", http::status::ok},
        {http::verb::get, "/status?verbose=1", http::status::ok},
        {http::verb::get, "/", http::status::not_found},
        {http::verb::get, "/nothing", http::status::not_found},
        {http::verb::get, "/STATUS", http::status::not_found},
        {http::verb::get, "/status/", http::status::not_found},
        {http::verb::post, "/status", http::status::method_not_allowed},
        {http::verb::put, "/csr", http::status::method_not_allowed},
        {http::verb::get, "/cert", http::status::method_not_allowed},
        {http::verb::get, "/start", http::status::method_not_allowed},
        {http::verb::delete_, "/start", http::status::method_not_allowed},
        {http::verb::get, "/csr", http::status::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        auto response = connection->send(Request(c.method, c.target, 11));
        ASSERT_TRUE(response) << "the connection ended";
        EXPECT_EQ(response->result(), c.status);
        EXPECT_TRUE(response->keep_alive());
    }
    EXPECT_TRUE(take_received().empty());

    // In HTTP/1.1 a connection persists unless one side says otherwise, so this request asks for
    // the end explicitly. The server has to announce the close in its response and then carry it
    // out.
    Request last = get("/status");
    last.keep_alive(false);
    auto response = connection->send(last);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::ok);
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(connection->ended_by_server());
}

TEST_F(ControlServerTest, ConfiguredNetworkIdAdmitsOnlyItsExactCommonName) {
    configure_network_id("0a1b");
    start_server();
    const Credentials management_ca = make_authority("management");
    // A certificate that "/cert" would accept from a member, so the refusals below can be due to
    // the caller's name alone.
    const std::string certificate = to_pem(signed_for_agent(management_ca).get());

    const Credentials member = client("0a1b.tarnwick");
    auto response = request_as(member, get("/status"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::ok);

    // Each name misses "0a1b.tarnwick" in one way: letter case, another ID, a trailing dot, or no
    // network suffix at all.
    for (const char* common_name : {"0A1B.tarnwick", "ffff.tarnwick", "0a1b.tarnwick.", "management"}) {
        SCOPED_TRACE(common_name);
        const Credentials stranger = client(common_name);
        auto connection = connect(stranger);
        // The refusal covers each endpoint and comes with an empty body. A good certificate and a
        // good start request are turned away as well, so neither may leave a trace in the file or
        // the queue checked below.
        for (Request request : {get("/status"), get("/csr"), post("/cert", certificate), post_start(std::string(start_body))}) {
            SCOPED_TRACE(request.target());
            auto refused = connection->send(request);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->result(), http::status::unauthorized);
            EXPECT_EQ(refused->body(), "");
        }
    }
    EXPECT_TRUE(take_received().empty());
    EXPECT_FALSE(fs::exists(cert_file_));
    EXPECT_EQ(network_id(), "0a1b");
}

TEST_F(ControlServerTest, FirstCertCallerWithANetworkNameSetsTheNetworkIdForGood) {
    start_server();
    const Credentials management_ca = make_authority("management");

    // A caller whose name carries no network ID, or an empty one, cannot be the first.
    for (const char* name : {"management", ".tarnwick"}) {
        auto refused = request_as(client(name), post("/cert", to_pem(signed_for_agent(management_ca).get())));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->result(), http::status::unauthorized) << name;
        EXPECT_EQ(refused->body(), "");
        EXPECT_EQ(network_id(), std::nullopt);
        EXPECT_FALSE(fs::exists(cert_file_));
    }

    // The network ID is the part of the common name ahead of ".tarnwick", so this caller sets it
    // to "0a1b".
    auto first = request_as(client("0a1b.tarnwick"), post("/cert", to_pem(signed_for_agent(management_ca).get())));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result(), http::status::ok);
    EXPECT_EQ(first->body(), "");
    EXPECT_EQ(network_id(), "0a1b");

    // A different network's caller still gets its certificate installed, because this server
    // started without an ID to check against. What it cannot do is replace the ID that the first
    // caller set.
    auto later = request_as(client("ffff.tarnwick"), post("/cert", to_pem(signed_for_agent(management_ca).get())));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->result(), http::status::ok);
    EXPECT_EQ(network_id(), "0a1b");
    // Reads through a newly loaded config to show that the ID was written to storage and does not
    // live in memory alone.
    EXPECT_EQ(load_config()->read([](const Config& c) { return c.network_id(); }), "0a1b");
}

TEST_F(ControlServerTest, RefusedCertBodiesLeaveTheStoredAndServedCertificate) {
    start_server();
    const Credentials management_ca = make_authority("management");
    // A good certificate goes in first, so that a refused body which still changed the file or the
    // served chain would show up as a difference.
    const crypto::X509Ptr installed = signed_for_agent(management_ca);
    const std::string installed_pem = to_pem(installed.get());
    const Credentials caller = client("0a1b.tarnwick");
    auto connection = connect(caller);
    auto accepted = connection->send(post("/cert", installed_pem));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->result(), http::status::ok);

    const crypto::EvpPkeyPtr other_key = make_key();
    const auto other_public = crypto::public_key_pem(other_key.get());
    ASSERT_TRUE(other_public);
    // Bytes that are not UTF-8 give 400; what is text but not an acceptable chain for the agent's
    // key gives 500. The size row pads with newlines, which leave the certificate itself intact,
    // so length alone causes the refusal. With a 700-byte PEM and a bound of 10000, it adds 9301
    // newlines for 10001 bytes in total.
    const struct {
        const char* name;
        std::string body;
        http::status status;
    } cases[] = {
        {"a certificate for another key",
         to_pem(make_certificate({.subject = {utf8_cn("agent")}}, other_key.get(), &management_ca).get()),
         http::status::internal_server_error},
        {"another key's certificate before the agent's", to_pem(make_certificate({.subject = {utf8_cn("agent")}}, other_key.get(), &management_ca).get()) + installed_pem,
         http::status::internal_server_error},
        {"no PEM at all", "certificate, trust me", http::status::internal_server_error},
        {"a public key", *other_public, http::status::internal_server_error},
        {"empty", "", http::status::internal_server_error},
        {"a broken certificate section", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         http::status::internal_server_error},
        {"not UTF-8", installed_pem + "\xc3\x28", http::status::bad_request},
        // Further sections must be certificates too, and the whole no longer than a real chain.
        {"a public key after the certificate", installed_pem + *other_public, http::status::internal_server_error},
        {"a further certificate that does not parse",
         installed_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         http::status::internal_server_error},
        {"a further section that is not base64",
         installed_pem + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
         http::status::internal_server_error},
        {"a further section without its end", installed_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n",
         http::status::internal_server_error},
        {"one byte over the size bound", installed_pem + std::string(max_chain_pem_bytes + 1 - installed_pem.size(), '\n'),
         http::status::internal_server_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = connection->send(post("/cert", c.body));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), c.status);
        if (c.status == http::status::internal_server_error) {
            EXPECT_EQ(response->body(), "");
        }
        // The file and a fresh handshake are checked after each refusal, since either one could
        // change without the other.
        EXPECT_EQ(read_file(cert_file_), installed_pem);
        EXPECT_EQ(served_chain(), chain_of({installed.get()}));
    }
}

// The agent's certificate followed by hundreds more was once stored, and from the next
// start every ClientHello got them all back, more than clients accept.
TEST_F(ControlServerTest, CertChainsAreBoundedWhenPostedAndWhenLoadedAtStart) {
    start_server();
    const Credentials management_ca = make_authority("management");
    const crypto::X509Ptr leaf = signed_for_agent(management_ca);
    const std::string leaf_pem = to_pem(leaf.get());
    const std::string ca_pem = to_pem(management_ca.certificate.get());
    // The result holds one certificate more than the argument says, because the agent's own comes
    // first.
    const auto chain_pem = [&](std::size_t further) {
        std::string pem = leaf_pem;
        for (std::size_t i = 0; i < further; ++i) pem += ca_pem;
        return pem;
    };
    // The longest chain of these certificates that the request body limit lets through.
    const std::size_t most = (ControlServer::body_limit - leaf_pem.size()) / ca_pem.size();
    // The division rounds down, so the longest chain still fits the request body limit and is
    // refused for being too long a chain, not with 413. For example, with a limit of 10000, a leaf
    // of 600 bytes and 700 for each further certificate, 9400 / 700 gives 13.
    ASSERT_GT(most, max_chain_certificates);
    const Credentials caller = client("0a1b.tarnwick");

    // Together with the leaf this makes exactly max_chain_certificates, the largest count that is
    // accepted.
    const std::string longest = chain_pem(max_chain_certificates - 1);
    ASSERT_LE(longest.size(), max_chain_pem_bytes);
    auto accepted = request_as(caller, post("/cert", longest));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->result(), http::status::ok);
    // The first value is one certificate over the limit once the leaf is counted; the second is as
    // far over as the body limit allows.
    for (std::size_t further : {max_chain_certificates, most}) {
        SCOPED_TRACE(further);
        auto refused = request_as(caller, post("/cert", chain_pem(further)));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->result(), http::status::internal_server_error);
        EXPECT_EQ(refused->body(), "");
        EXPECT_EQ(read_file(cert_file_), longest);
    }
    ASSERT_TRUE(stop_server());
    // A config loaded from disk is what a restarted agent would have, including the network ID
    // that the accepted upload stored. Without an ID the stored chain would be discarded at the
    // start.
    config_ = load_config();
    start_server();
    EXPECT_EQ(served_chain().size(), max_chain_certificates);

    // A stored chain over the bounds (from before they existed, or put there by hand) is
    // treated like one for another key: the self-signed certificate, and the file goes.
    for (std::size_t further : {max_chain_certificates, most}) {
        SCOPED_TRACE(further);
        ASSERT_TRUE(stop_server());
        // Written while no server is running, because the file is judged at start. Emptying the
        // log afterwards makes sure that the message found below comes from this start.
        testkeys::write_file(cert_file_, chain_pem(further));
        fs::resize_file(log_file_, 0);
        config_ = load_config();
        start_server();
        const std::vector<crypto::Der> served = served_chain();
        ASSERT_EQ(served.size(), 1u);
        EXPECT_NE(served, chain_of({leaf.get()}));
        EXPECT_FALSE(fs::exists(cert_file_));
        EXPECT_THAT(read_file(log_file_), HasSubstr("[ERROR] Stored certificate refused: certificate chain of "));
    }
}

// Path validation lets a chain through an intermediate in; the client's own certificate
// must then be one for client authentication, which OpenSSL's defaults do not demand.
TEST_F(ControlServerTest, OnlyEndEntityCertificatesForClientAuthenticationAreServed) {
    start_server();
    using Extensions = std::vector<std::pair<int, std::string>>;
    // Passing no value leaves the extensions to make_certificate, which gives those named in the
    // first row of the table. Passing an empty list asks for a certificate with neither key usage
    // nor extended key usage.
    const auto issued = [](const Credentials& issuer, std::optional<Extensions> extensions) {
        Credentials credentials{nullptr, make_key()};
        credentials.certificate =
            make_certificate({.subject = {utf8_cn("0a1b.tarnwick")}, .extensions = std::move(extensions)},
                             credentials.key.get(), &issuer);
        return credentials;
    };
    Credentials intermediate{nullptr, make_key("P-384")};
    intermediate.certificate = make_certificate({.subject = {utf8_cn("management intermediate")}, .authority = true},
                                                intermediate.key.get(), &client_ca_);
    // The chain entries are borrowed pointers into intermediate, which therefore has to outlive
    // the table. Absent usage extensions restrict nothing, so that row is served. The server
    // trusts just the root, so without the intermediate on the wire it cannot build a path from
    // the client's certificate.
    const struct {
        const char* name;
        Credentials credentials;
        std::vector<X509*> chain;
        bool served;
    } cases[] = {
        {"CA:FALSE, clientAuth and serverAuth", issued(client_ca_, std::nullopt), {}, true},
        {"digitalSignature and clientAuth",
         issued(client_ca_, Extensions{{NID_key_usage, "critical,digitalSignature"}, {NID_ext_key_usage, "clientAuth"}}),
         {},
         true},
        {"neither key usage nor extended key usage", issued(client_ca_, Extensions{}), {}, true},
        {"issued by an intermediate, chain sent", issued(intermediate, std::nullopt), {intermediate.certificate.get()},
         true},
        {"issued by an intermediate, chain not sent", issued(intermediate, std::nullopt), {}, false},
        {"CA:TRUE",
         issued(client_ca_, Extensions{{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                       {NID_ext_key_usage, "clientAuth"}}),
         {},
         false},
        {"CA:TRUE without keyCertSign",
         issued(client_ca_, Extensions{{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,digitalSignature"}}),
         {},
         false},
        {"key usage keyAgreement only",
         issued(client_ca_, Extensions{{NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,keyAgreement"}}),
         {},
         false},
        {"extended key usage serverAuth only",
         issued(client_ca_, Extensions{{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "serverAuth"}}),
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client connection(ClientOptions{.credentials = &c.credentials, .chain = c.chain});
        // A TLS 1.3 client finishes its handshake before the server has judged its
        // certificate; a refusal shows as the connection ending without an answer.
        const bool connected = connection.connect(port_);
        // A failed handshake and a connection that ends without a response both count as a
        // refusal, so the check does not depend on which of the two the client happens to see.
        const std::optional<Response> response = connected ? connection.send(get("/status")) : std::nullopt;
        if (c.served) {
            ASSERT_TRUE(response) << "refused";
            EXPECT_EQ(response->result(), http::status::ok);
        } else {
            EXPECT_FALSE(response) << "served";
        }
    }
}

// Each is answered and the connection ends: the server cannot tell where such a request
// ends, so nothing after it on the connection can be trusted to be a request.
TEST_F(ControlServerTest, MalformedRequestsGetTheirStatusAndThenTheConnectionEnds) {
    start_server();
    const Credentials caller = client("management");
    // Stops after a complete header field, without the blank line that ends the header, so each
    // case can append framing fields of its own.
    const std::string start = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    // Starts with the blank line that ends the header, followed by one chunk of two bytes and the
    // final empty chunk. The body itself is well formed, so a refusal is due to the fields ahead
    // of it.
    const std::string chunked_body = "\r\n2\r\n{}\r\n0\r\n\r\n";
    // Each filler field is just 28 bytes long, so it is the sum of the fields that passes the
    // limit and no single one does.
    std::string many_fields = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (many_fields.size() <= ControlServer::header_limit) many_fields += "X-Filler: 0123456789abcdef\r\n";
    // The overflowing chunk size is 2^64 + 2 in hex. Cut to 64 bits it would read as 2, exactly
    // the length of the chunk that follows, so a parser that let it wrap would accept the request.
    // The rows with both a length and a transfer coding announce the body's end in two ways. An
    // unsupported coding under a final chunked gives 501 instead, because there the framing itself
    // is clear.
    const struct {
        const char* name;
        std::string bytes;
        http::status status;
    } cases[] = {
        {"one header field over the header limit",
         "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(ControlServer::header_limit, 'a') + "\r\n\r\n",
         http::status::request_header_fields_too_large},
        {"header fields over the limit together", many_fields + "\r\n", http::status::request_header_fields_too_large},
        {"a chunk size that is not hex", start + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         http::status::bad_request},
        {"a chunk size that overflows", start + "Transfer-Encoding: chunked\r\n\r\n10000000000000002\r\n{}\r\n0\r\n\r\n",
         http::status::bad_request},
        {"Content-Length then chunked", start + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n" + chunked_body,
         http::status::bad_request},
        {"chunked then Content-Length", start + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n" + chunked_body,
         http::status::bad_request},
        {"gzip then Content-Length", start + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
         http::status::bad_request},
        {"two different Content-Lengths", start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ",
         http::status::bad_request},
        {"a Content-Length that is not a number", start + "Content-Length: 2x\r\n\r\n{}", http::status::bad_request},
        {"chunked, identity", start + "Transfer-Encoding: chunked, identity\r\n" + chunked_body, http::status::bad_request},
        {"chunked twice", start + "Transfer-Encoding: chunked, chunked\r\n" + chunked_body, http::status::bad_request},
        {"chunked in HTTP/1.0",
         "POST /start HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n" + chunked_body,
         http::status::bad_request},
        {"a coding before chunked", start + "Transfer-Encoding: gzip, chunked\r\n" + chunked_body,
         http::status::not_implemented},
        {"bare LF line endings", "GET /status HTTP/1.1\nHost: 127.0.0.1\n\n", http::status::bad_request},
        {"a bare LF after one header field", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\nAccept: */*\r\n\r\n",
         http::status::bad_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new connection, as the server ends the one before.
        auto connection = connect(caller);
        // Sent as raw bytes because an HTTP library would not produce most of these requests.
        ASSERT_TRUE(connection->write_raw(c.bytes));
        auto response = connection->read();
        ASSERT_TRUE(response) << "the connection ended without a status";
        EXPECT_EQ(response->result(), c.status);
        EXPECT_FALSE(response->keep_alive());
        EXPECT_TRUE(connection->ended_by_server());
    }
    EXPECT_TRUE(take_received().empty());
}

TEST_F(ControlServerTest, CertIs500AndChangesNothingWhenTheNetworkIdCannotBeStored) {
    start_server();
    // The registry's root is a file, so no key can be created below it.
    testkeys::write_file(dir_ / "registry", "");
    // The server is already running with a working config by now, so the failure happens when the
    // upload tries to store the network ID and not at start.
    const Credentials management_ca = make_authority("management");

    auto response = request_as(client("0a1b.tarnwick"), post("/cert", to_pem(signed_for_agent(management_ca).get())));

    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::internal_server_error);
    EXPECT_EQ(response->body(), "");
    // Neither half of the change may remain: the ID is not kept in memory after the write failed,
    // and the certificate is not left on disk.
    EXPECT_EQ(network_id(), std::nullopt);
    EXPECT_FALSE(fs::exists(cert_file_));
}

TEST_F(ControlServerTest, CertThatCannotBeStoredIsNotPresented) {
    // A directory that is not empty can be neither deleted nor replaced by a file.
    fs::create_directories(cert_file_ / "occupied");
    // The server has to start even though the path is occupied, and it falls back on a self-signed
    // certificate, whose bytes are kept for comparison.
    start_server();
    const std::vector<crypto::Der> self_signed = served_chain();
    const Credentials management_ca = make_authority("management");

    auto response = request_as(client("0a1b.tarnwick"), post("/cert", to_pem(signed_for_agent(management_ca).get())));

    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::internal_server_error);
    EXPECT_EQ(response->body(), "");
    // Equal bytes mean that the server still presents the same self-signed certificate and did not
    // replace it with a new one after the failed write.
    EXPECT_EQ(served_chain(), self_signed);
    EXPECT_EQ(network_id(), std::nullopt) << "a failed upload adopted the caller's network ID";
}

TEST_F(ControlServerTest, InstalledCertificateIsServedToNewConnectionsAndAfterARestart) {
    start_server();
    const std::vector<crypto::Der> self_signed = served_chain();
    ASSERT_EQ(self_signed.size(), 1u);

    const Credentials root = make_authority("management root");
    Credentials intermediate{nullptr, make_key()};
    intermediate.certificate =
        make_certificate({.subject = {utf8_cn("management intermediate")}, .authority = true}, intermediate.key.get(), &root);
    const crypto::X509Ptr leaf = signed_for_agent(intermediate);
    // Leaf first, then its issuer, the order in which the chain is stored and served after the
    // restart. The root is left out, as it is for the receiving side to hold.
    const std::string body = to_pem(leaf.get()) + to_pem(intermediate.certificate.get());

    const Credentials caller = client("0a1b.tarnwick");
    auto connection = connect(caller);
    auto response = connection->send(post("/cert", body));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::ok);
    // The file keeps the posted text byte for byte, including the intermediate that is not
    // presented yet.
    EXPECT_EQ(read_file(cert_file_), body);
    // Only the first certificate is presented until the file is read again.
    EXPECT_EQ(served_chain(), chain_of({leaf.get()}));

    // A network ID adopted through "/cert" guards the routes from the next start only.
    const Credentials stranger = client("ffff.tarnwick");
    auto before_restart = request_as(stranger, get("/status"));
    ASSERT_TRUE(before_restart);
    EXPECT_EQ(before_restart->result(), http::status::ok);

    // The restart needs both steps: the stop ends the old routes, and the reloaded config carries
    // the adopted ID into the new server. The stranger who got 200 before it gets 401 after it.
    ASSERT_TRUE(stop_server());
    config_ = load_config();
    start_server();

    EXPECT_EQ(served_chain(), chain_of({leaf.get(), intermediate.certificate.get()}));
    EXPECT_EQ(read_file(cert_file_), body);
    auto after_restart = request_as(stranger, get("/status"));
    ASSERT_TRUE(after_restart);
    EXPECT_EQ(after_restart->result(), http::status::unauthorized);
}

TEST_F(ControlServerTest, StartRefusesBadBodiesWithoutAskingTheOrchestrator) {
    start_server();
    const Credentials caller = client("management");
    auto connection = connect(caller);
    // The statuses follow the stages of reading a request: 415 for the content type, 400 for text
    // that is not JSON, 422 for JSON of the wrong shape. The row with a charset parameter gets as
    // far as 422, so the parameter is accepted. An empty entry in the last column matches whatever
    // text comes back.
    const struct {
        const char* name;
        std::string content_type;
        std::string body;
        http::status status;
        const char* names;  // what the refusal's text must mention
    } cases[] = {
        {"no content type", "", std::string(start_body), http::status::unsupported_media_type, "application/json"},
        {"text", "text/plain", std::string(start_body), http::status::unsupported_media_type, "application/json"},
        {"JSON missing its closing brace", "application/json", std::string(start_body.substr(0, start_body.size() - 1)),
         http::status::bad_request, ""},
        {"not JSON", "application/json", "start please", http::status::bad_request, ""},
        {"settings missing", "application/json", R"({"protocol":{"type":"webtransport"}})",
         http::status::unprocessable_entity, "settings"},
        {"username not text", "application/json; charset=utf-8",
         R"({"protocol":{"type":"webtransport"},"settings":{"overlay_address":"h","username":5}})",
         http::status::unprocessable_entity, "username"},
        {"an array", "application/json", "[]", http::status::unprocessable_entity, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = connection->send(post("/start", c.body, c.content_type));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), c.status);
        EXPECT_THAT(std::string((*response)[http::field::content_type]), StartsWith("text/plain"));
        EXPECT_FALSE(response->body().empty());
        EXPECT_THAT(response->body(), HasSubstr(c.names));
    }
    EXPECT_TRUE(take_received().empty());
}

TEST_F(ControlServerTest, StartAnswersWhatTheOrchestratorAnswers) {
    start_server();
    const Credentials caller = client("management");
    auto connection = connect(caller);
    const ConnectionReply reply = ConnectionReply::web_transport("10.0.0.5", 30000, "token", "ab12", "avc1.42e01f",
                                                                 {ConnectionPermission::Control});
    // In the last row the answer function lets its argument go out of scope, which destroys the
    // reply sender unused. The server has to notice that no answer can come and respond with 500
    // instead of waiting.
    const struct {
        const char* name;
        Answer answer;
        http::status status;
        std::string body;
        std::string content_type;
    } cases[] = {
        {"a reply", [&](StartConnectionRequest start) { start.reply.send(reply); }, http::status::ok, reply.to_json(),
         "application/json"},
        {"no server took it", [](StartConnectionRequest start) { start.reply.send(HttpStatus{400, ""}); },
         http::status::bad_request, "", ""},
        {"no server took it, saying why", [](StartConnectionRequest start) { start.reply.send(HttpStatus{400, "why"}); },
         http::status::bad_request, "why", "text/plain; charset=utf-8"},
        {"the reply sender dropped", [](StartConnectionRequest) {}, http::status::internal_server_error, "", ""},
    };
    // Parsed from the same text that is posted, so the comparison below shows that the request
    // reached the orchestrator with its content unchanged.
    const auto expected_request = ConnectionRequest::from_json(start_body);
    ASSERT_TRUE(expected_request);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.answer);
        auto response = connection->send(post_start(std::string(start_body)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), c.status);
        EXPECT_EQ(response->body(), c.body);
        // Beast returns an empty string for a field that is absent, so the rows with an empty
        // content type expect a response without that header.
        EXPECT_EQ((*response)[http::field::content_type], c.content_type);
        const auto received = take_received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], *expected_request);
    }
}

TEST_F(ControlServerTest, StartIsAnswered500OnceTheOrchestratorQueueIsClosed) {
    start_server();
    // Also ends the orchestrator's loop, so nothing is left to take the request. TearDown closes
    // the channel a second time, which has to be harmless.
    events_->close();

    auto response = request_as(client("management"), post_start(std::string(start_body)));

    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::internal_server_error);
    EXPECT_EQ(response->body(), "");
}

// The orchestrator holds every request until all 32 have arrived, so they can only all be
// answered if the server serves them side by side.
TEST_F(ControlServerTest, ThirtyTwoConcurrentStartsAreAllInFlightAtOnceAndAllAnswered) {
    constexpr int count = 32;
    // Touched just by the answer function, which runs under mutex_, so it needs no lock of its
    // own.
    std::vector<StartConnectionRequest> held;
    answer_with([&held](StartConnectionRequest start) {
        held.push_back(std::move(start));
        if (held.size() < count) return;
        // Answers in the reverse of the arrival order, so a server that matched replies to
        // connections by position would hand users each other's answers.
        for (auto it = held.rbegin(); it != held.rend(); ++it) it->reply.send(reply_for(it->request));
        held.clear();
    });
    start_server();
    const Credentials caller = client("management");

    std::vector<std::future<std::optional<Response>>> responses;
    for (int i = 0; i < count; ++i) {
        // Each client blocks until it is answered, so each needs a thread of its own; with fewer
        // threads the count of 32 would not be reached and nobody would get a reply. The index is
        // captured by value because the loop goes on changing it.
        responses.push_back(std::async(std::launch::async, [&, i] {
            Client connection(&caller);
            if (!connection.connect(port_)) return std::optional<Response>();
            return connection.send(post_start(start_body_for("user" + std::to_string(i))));
        }));
    }
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        auto response = responses[i].get();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), http::status::ok);
        EXPECT_EQ(response->body(),
                  ConnectionReply::web_rtc("answer for user" + std::to_string(i), {ConnectionPermission::Control}).to_json());
    }
    EXPECT_EQ(take_received().size(), static_cast<std::size_t>(count));
}

TEST_F(ControlServerTest, BodyOverTheLimitIs413AndEndsTheConnection) {
    start_server();
    const Credentials caller = client("management");

    // A request of exactly the limit is still served.
    std::string full(start_body);
    // Pads with spaces to exactly the limit. JSON allows whitespace after the value, so the body
    // still parses and its size is the one unusual thing about it.
    full.resize(ControlServer::body_limit, ' ');
    auto served = connect(caller);
    auto response = served->send(post_start(full));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::ok);

    // The announced length alone is enough for the refusal; no body byte is sent.
    auto refused = connect(caller);
    // The empty body type sends the header alone, while Content-Length is set by hand to one byte
    // more than the limit.
    http::request<http::empty_body> oversized(http::verb::post, "/start", 11);
    oversized.set(http::field::host, "127.0.0.1");
    oversized.set(http::field::content_type, "application/json");
    oversized.set(http::field::content_length, std::to_string(ControlServer::body_limit + 1));
    ASSERT_TRUE(refused->write(oversized));
    auto too_large = refused->read();
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->result(), http::status::payload_too_large);
    EXPECT_FALSE(too_large->keep_alive());
    EXPECT_TRUE(refused->ended_by_server());
    // The full-sized request is the one that arrived; the oversized one was refused before it
    // could reach the orchestrator.
    EXPECT_EQ(take_received().size(), 1u);
}

TEST_F(ControlServerTest, SilentTcpClientIsCutAfterTheHandshakeLimit) {
    start_server();
    // A separate io_context, run by the test thread below, so that waiting on this socket does not
    // involve the server's threads.
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), port_});

    // Well under the production limit of ten seconds, well over the test's 300 ms.
    std::optional<boost::system::error_code> ended;
    char byte;
    silent.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { ended = ec; });
    // Returns as soon as the read completes, so the five seconds are spent in full just when the
    // server fails to cut the connection.
    io.run_for(5s);
    ASSERT_TRUE(ended) << "the connection was still open";
    // The read must end with an error such as end of file. A clear code would mean that the server
    // had sent data to a client that had said nothing.
    EXPECT_TRUE(*ended);

    // The server goes on serving.
    auto response = request_as(client("management"), get("/status"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::ok);
}

TEST_F(ControlServerTest, StopEndsStartAndCutsIdleConnectionsAndPendingStarts) {
    std::optional<StartConnectionRequest> held;
    std::promise<void> arrived;
    // Keeps the request without answering it, so the server still has a response outstanding when
    // it is stopped. The promise can be fulfilled just once, so this function suits a single start
    // request.
    answer_with([&](StartConnectionRequest start) {
        held.emplace(std::move(start));
        arrived.set_value();
    });
    start_server();
    const Credentials caller = client("management");
    auto idle = connect(caller);
    auto status = idle->send(get("/status"));
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->keep_alive());

    auto waiting = std::async(std::launch::async, [&] {
        Client connection(&caller);
        // A failed connect returns a made-up response, because an empty result is what the test
        // expects from a connection that was cut.
        if (!connection.connect(port_)) return std::optional<Response>(Response(http::status::bad_gateway, 11));
        return connection.send(post_start(std::string(start_body)));
    });
    // Waits until the request is in the orchestrator's hands. Stopping earlier might cut the
    // connection before the request was pending, and the test would pass without checking
    // anything.
    ASSERT_EQ(arrived.get_future().wait_for(bound), std::future_status::ready);

    const Result<void> result = stop_server();

    EXPECT_TRUE(result) << result.error();
    EXPECT_THAT(read_file(log_file_), HasSubstr("[INFO] Control server stopped\n"));
    EXPECT_TRUE(idle->ended_by_server());
    ASSERT_EQ(waiting.wait_for(bound), std::future_status::ready);
    EXPECT_FALSE(waiting.get().has_value()) << "the pending request was answered instead of cut";
    // The request stays the orchestrator's to handle; its answer finds nobody waiting.
    EXPECT_FALSE(held->reply.send(reply_for(held->request)));
    // port_ still holds the stopped server's port, so a refused connection shows that the
    // listening socket is closed too.
    Client late(&caller);
    EXPECT_FALSE(late.connect(port_));
}
}  // namespace
}  // namespace tarnwick::test
