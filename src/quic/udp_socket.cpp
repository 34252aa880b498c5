#include "quic/udp_socket.h"

#include <algorithm>

// The parts of the socket that are the same on every OS; open() and send() are in
// src/platform/<os>/udp_socket.cpp.
namespace tarnwick::quic {

namespace asio = boost::asio;

boost::system::error_code UdpSocket::send_each(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                               const asio::ip::udp::endpoint& to) {
    boost::system::error_code ec;
    for (std::size_t offset = 0; offset < size; offset += segment) {
        socket_.send_to(asio::buffer(data + offset, std::min(segment, size - offset)), to, 0, ec);
        // Only a first datagram that would block keeps the rest; later ones count as lost,
        // which QUIC recovers from.
        if (ec && offset == 0) return ec;
    }
    return {};
}

void UdpSocket::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace tarnwick::quic
