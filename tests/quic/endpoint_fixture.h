#pragma once

// A QUIC endpoint on loopback, run by its own io_context thread, for tests that play the
// client with the polling test client.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "certs/rotating_cert_resolver.h"
#include "crypto/private_key.h"
#include "crypto_test_support.h"
#include "quic/quic_endpoint.h"

namespace tarnwick::quic {

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class EndpointFixture : public ::testing::Test {
protected:
    EndpointFixture() {
        auto key = testkeys::ec_key("P-256");
        resolver_ = std::make_shared<RotatingCertResolver>(*crypto::to_pkcs8(key.get()));
        certificate_ = *resolver_->get_current_cert();
    }

    ~EndpointFixture() override {
        if (endpoint_) endpoint_->shutdown(0, "test over");
        work_.reset();
        if (runner_.joinable()) runner_.join();
    }

    // The endpoint on 127.0.0.1, its connections handed to visitors from `factory`.
    std::shared_ptr<QuicEndpoint> start(QuicEndpoint::VisitorFactory factory, QuicEndpoint::Options options = {}) {
        auto endpoint =
            QuicEndpoint::create(io_.get_executor(), resolver_,
                                 boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), options);
        EXPECT_TRUE(endpoint) << endpoint.error();
        endpoint_ = *endpoint;
        endpoint_->set_visitor_factory(std::move(factory));
        endpoint_->start();
        runner_ = std::thread([this] { io_.run(); });
        return endpoint_;
    }

    // Ends the endpoint and its thread, so that a test can start another.
    void stop() {
        endpoint_->shutdown(0, "test over");
        work_.reset();
        runner_.join();
        io_.restart();
        work_.emplace(io_.get_executor());
        endpoint_.reset();
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread runner_;
    std::shared_ptr<RotatingCertResolver> resolver_;
    std::shared_ptr<const RotatingCertificate> certificate_;
    std::shared_ptr<QuicEndpoint> endpoint_;
};

}  // namespace tarnwick::quic
