#pragma once

// What the control server's tests share: request helpers and a synchronous TLS client.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "tls_test_support.h"

namespace tarnwick::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkeys::read_file;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Every wait of these tests ends by this bound, so a hang fails a test instead of the suite.
constexpr auto bound = 10s;

constexpr std::string_view start_body =
    R"({"protocol":{"type":"webtransport"},"settings":{"overlay_address":"10.0.0.5","username":"alice"}})";

inline std::string start_body_for(const std::string& username) {
    return R"({"protocol":{"type":"webtransport"},"settings":{"overlay_address":"10.0.0.5","username":")" + username +
           R"(","permissions":["control"]}})";
}

inline Request get(std::string target) { return Request(http::verb::get, target, 11); }

inline Request post(std::string target, std::string body, std::string content_type = {}) {
    Request request(http::verb::post, target, 11);
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    request.body() = std::move(body);
    return request;
}

inline Request post_start(std::string body) { return post("/start", std::move(body), "application/json"); }

inline std::vector<crypto::Der> chain_of(std::initializer_list<X509*> certificates) {
    std::vector<crypto::Der> chain;
    for (X509* certificate : certificates) chain.push_back(testkeys::certificate_der(certificate));
    return chain;
}

// One client connection to the control server, driven synchronously: every step runs the
// client's own event loop until the step is done or `bound` has passed.
class Client {
public:
    explicit Client(const Credentials* credentials) : Client(ClientOptions{.credentials = credentials}) {}
    // Each step must be done within `limit`.
    explicit Client(const ClientOptions& options, std::chrono::steady_clock::duration limit = bound)
        : context_(client_context(options)), limit_(limit) {}

    // TCP connect (from `source` if given) and TLS handshake; false if either failed.
    bool connect(std::uint16_t port, std::string_view source = {}) {
        const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
        if (!source.empty()) {
            boost::system::error_code ec;
            stream_.next_layer().open(tcp::v4(), ec);
            if (!ec) stream_.next_layer().bind({asio::ip::make_address(source), 0}, ec);
            if (ec) return false;
        }
        if (run([&](auto done) { stream_.next_layer().async_connect(server, done); })) return false;
        return !run([&](auto done) { stream_.async_handshake(asio::ssl::stream_base::client, done); });
    }

    template <typename Message>
    bool write(Message& message) {
        return !run([&](auto done) { http::async_write(stream_, message, done); });
    }

    bool write_raw(std::string_view bytes) {
        return !run([&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); });
    }

    // The next response, or nothing if the connection ended first.
    std::optional<Response> read() {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        if (run([&](auto done) { http::async_read(stream_, buffer_, parser, done); })) return std::nullopt;
        return parser.release();
    }

    std::optional<Response> send(Request request) {
        request.set(http::field::host, "127.0.0.1");
        request.prepare_payload();
        if (!write(request)) return std::nullopt;
        return read();
    }

    // True when the server ends the connection (with or without a TLS close) and sends
    // nothing more before that.
    bool ended_by_server() {
        char byte;
        std::size_t received = 0;
        const auto error = run([&](auto done) {
            stream_.async_read_some(asio::buffer(&byte, 1), [&, done](boost::system::error_code ec, std::size_t n) {
                received = n;
                done(ec);
            });
        });
        return error && error != asio::error::timed_out && received == 0;
    }

    // The certificates the server presented, end-entity first.
    std::vector<crypto::Der> server_chain() {
        std::vector<crypto::Der> chain;
        STACK_OF(X509)* shown = SSL_get_peer_cert_chain(stream_.native_handle());
        for (int i = 0; shown && i < sk_X509_num(shown); ++i) {
            chain.push_back(testkeys::certificate_der(sk_X509_value(shown, i)));
        }
        return chain;
    }

private:
    template <typename Start>
    boost::system::error_code run(Start start) {
        std::optional<boost::system::error_code> result;
        start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
        io_.restart();
        io_.run_for(limit_);
        if (!result) {
            boost::system::error_code ignored;
            stream_.next_layer().close(ignored);
            io_.restart();
            io_.run();
            return asio::error::timed_out;
        }
        return *result;
    }

    asio::io_context io_;
    asio::ssl::context context_;
    std::chrono::steady_clock::duration limit_ = bound;
    asio::ssl::stream<tcp::socket> stream_{io_, context_};
    beast::flat_buffer buffer_;
};

}  // namespace tarnwick::test
