// Opens WebTransport sessions that never present a token and abandons them, as a
// stranger flooding the port would; the agent's log then shows what such a flood costs
// it. Each session is set up completely (QUIC handshake, CONNECT answered 200) before
// the next one starts.
//
//   tokenless_sessions <udp port on 127.0.0.1> <count>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "quic_test_client.h"

namespace {

template <typename T>
T number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        std::fprintf(stderr, "not a number: %.*s\n", static_cast<int>(text.size()), text.data());
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <udp port on 127.0.0.1> <count>\n", argv[0]);
        return 2;
    }
    const boost::asio::ip::udp::endpoint server(boost::asio::ip::address_v4::loopback(), number<unsigned short>(argv[1]));
    const int count = number<int>(argv[2]);
    int opened = 0;
    try {
        for (int i = 0; i < count; ++i) {
            tarnwick::webtransport::quictest::WebTransportTestClient client(server);
            if (client.open_session()) {
                ++opened;
            } else if (i == 0) {
                std::fprintf(stderr, "first session not opened: handshake %s, connection %s (%s), status %s\n",
                             client.quic().handshake_completed() ? "completed" : "not completed",
                             client.connection_closed() ? "closed" : "open", client.quic().close_reason().c_str(),
                             client.response_status().value_or("none").c_str());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%d of %d sessions opened and abandoned\n", opened, count);
    return 0;
}
