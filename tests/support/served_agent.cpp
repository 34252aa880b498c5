/*
 * Runs a copied agent executable as a child process and talks to it from both sides. ServedAgent
 * issues a client certificate, starts the process and polls the control API until it answers; its
 * later requests go through curl with that certificate. start_session turns a reply into a
 * SessionOffer, from which DesktopClient opens a WebTransport session on the loopback address.
 * Desktop events are decoded as frames arrive and gathered in one list that the queries read.
 */
#include "served_agent.h"

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "protocol/infallible_serializable.h"

namespace tarnwick::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ServedAgent::ServedAgent(const std::vector<std::string>& environment) {
    // The copy gets a directory of its own, where log() also looks for the agent's log file.
    const fs::path agent_dir = dir_ / "agent";
    fs::create_directory(agent_dir);
    fs::copy_file(TARNWICK_AGENT_EXE, agent_dir / "tarnwick");
    const std::string issue = std::string(TARNWICK_ISSUE_CLIENT_CERT) + " --ca-dir " + TARNWICK_DEV_CA_DIR +
                              " 0a1b.tarnwick " + (dir_ / "client.pem").string() + " " +
                              (dir_ / "client.key").string() + " >/dev/null 2>&1";
    // Must come before the first call(), which hands curl the certificate and key written here.
    if (std::system(issue.c_str()) != 0) throw std::runtime_error("issue-client-cert failed");
    // A desktop session's runtime directory, where the capture process's connected-users
    // window keeps its runtime files (the toolkit would make one in /tmp otherwise).
    std::vector<std::string> agent_environment = environment;
    // An XDG_RUNTIME_DIR the caller passes wins; a directory is made only when there is none.
    const bool runtime_given = std::any_of(environment.begin(), environment.end(), [](const std::string& entry) {
        return entry.starts_with("XDG_RUNTIME_DIR=");
    });
    if (!runtime_given) {
        const fs::path runtime = dir_ / "runtime";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        agent_environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    }
    process_.emplace(agent_dir / "tarnwick", std::vector<std::string>{}, "/", agent_environment);
    if (!process_->started()) throw std::runtime_error("the agent did not start");
    // Stops waiting as soon as the process ends, rather than sitting out the 15 seconds. That also
    // satisfies the condition, so running() is asked again to tell an early exit from an answer.
    if (!eventually(15s, [&] { return !process_->running() || call("GET", "/status", "").second == 200; }) ||
        !process_->running()) {
        // The log goes into the message because throwing here destroys dir_, and the log file with
        // it.
        throw std::runtime_error("the agent's control API did not answer:\n" + read_all(agent_dir / "tarnwick.log"));
    }
}

// Runs before the members are destroyed, so the agent is asked to end while its directory still
// exists. After a successful stop() there is nothing left to do.
ServedAgent::~ServedAgent() {
    if (process_ && process_->running()) {
        process_->send(SIGTERM);
        process_->wait_for_exit(10s);
    }
}

std::optional<int> ServedAgent::stop(std::chrono::milliseconds bound) {
    process_->send(SIGTERM);
    return process_->wait_for_exit(bound);
}

std::pair<std::string, int> ServedAgent::call(const std::string& method, const std::string& route,
                                              const std::string& body) {
    // The -w format puts a newline and the status code after the body. -k skips checking the
    // server's certificate, while the client still presents its own.
    std::string command = "curl -sk --max-time 10 --cert " + (dir_ / "client.pem").string() + " --key " +
                          (dir_ / "client.key").string() + " -X " + method + " -w '\\n%{http_code}'";
    if (!body.empty()) {
        // Sent from a file, so the quotes in the JSON do not have to survive the shell.
        std::ofstream(dir_ / "request.json") << body;
        command += " -H 'content-type: application/json' --data-binary @" + (dir_ / "request.json").string();
    }
    command += " https://127.0.0.1:30000" + route + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return {"", 0};
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    ::pclose(out);
    // The last newline is the one -w added, so a body may hold newlines itself: "a\nb\n200" gives
    // "a\nb" and 200. When curl gets no response it writes 000, which becomes 0.
    const auto last = text.rfind('\n');
    if (last == std::string::npos) return {"", 0};
    return {text.substr(0, last), std::atoi(text.c_str() + last + 1)};
}

SessionOffer ServedAgent::start_session(const std::string& username, const std::vector<std::string>& permissions) {
    std::string list;
    // Builds the inside of a JSON array: "control" and "view" become "control","view", and no
    // permissions leave it empty. The strings go in as they are, so they must need no JSON
    // escaping; the same holds for the username.
    for (const auto& permission : permissions) list += (list.empty() ? "\"" : ",\"") + permission + "\"";
    const std::string request = R"({"protocol":{"type":"webtransport"},"settings":{"overlay_address":"203.0.113.5",)"
                                R"("username":")" + username + R"(","permissions":[)" + list + "]}}";
    const auto [body, status] = call("POST", "/start", request);
    if (status != 200) throw std::runtime_error("POST /start answered " + std::to_string(status) + ": " + body);
    const auto reply = boost::json::parse(body);
    const auto& data = reply.at("data");
    return SessionOffer{static_cast<std::uint16_t>(data.at("port").to_number<std::uint32_t>()),
                        std::string(data.at("token").as_string())};
}

std::vector<Session> ServedAgent::sessions() {
    const auto [body, status] = call("GET", "/status", "");
    if (status != 200) throw std::runtime_error("GET /status answered " + std::to_string(status) + ": " + body);
    std::vector<Session> sessions;
    const auto status_object = boost::json::parse(body);
    // The list sits at the top level of this reply, whereas the /start reply wraps its values in
    // "data".
    for (const auto& entry : status_object.at("sessions").as_array()) {
        sessions.push_back(Session{entry.at("id").to_number<std::uint64_t>(), std::string(entry.at("username").as_string())});
    }
    return sessions;
}

DesktopClient::DesktopClient(const SessionOffer& offer)
    : client_(std::make_unique<webtransport::quictest::WebTransportTestClient>(
          boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), offer.port))) {
    // Set before the session opens, so that early frames are caught too. It captures this, so the
    // client must stay at its address. Payloads that do not decode are dropped.
    client_->set_frame_handler([this](std::span<const std::uint8_t> payload) {
        if (auto event = DesktopEvent::from_cbor_bytes(payload)) events_.push_back(std::move(*event));
    });
    if (!client_->open_session()) throw std::runtime_error("the WebTransport session did not open");
    client_->send_token(offer.token);
    client_->open_control();
}

void DesktopClient::send(const ClientEvent& event) { client_->send_frame(to_cbor_bytes(event)); }

bool DesktopClient::run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return client_->run_until(condition, limit);
}

void DesktopClient::run_for(std::chrono::milliseconds duration) {
    // A condition that is never met makes the run last for the whole duration.
    client_->run_until([] { return false; }, duration);
}

// Looks through all events gathered so far, so it stays true once a frame has come.
bool DesktopClient::streaming() const {
    for (const auto& event : events_) {
        if (std::holds_alternative<DesktopEvent::VideoFrame>(event.value)) return true;
    }
    return false;
}

}  // namespace tarnwick::test
