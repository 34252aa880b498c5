#include "quic/udp_socket.h"

#include <winsock2.h>
#include <mswsock.h>

namespace tarnwick::quic {

namespace asio = boost::asio;
using asio::ip::udp;

// Without this, an ICMP "port unreachable" for any earlier datagram (a client that went
// away) makes the next receive on the socket fail with WSAECONNRESET, which would end the
// endpoint's receive loop for every other client too.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

Result<UdpSocket> UdpSocket::open(const asio::any_io_executor& executor, const udp::endpoint& bind,
                                  bool /*segmentation_offload*/) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    if (socket.open(bind.protocol(), ec); ec) return fail("opening a UDP socket: " + ec.message());
    BOOL report_resets = FALSE;
    DWORD returned = 0;
    if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report_resets, sizeof(report_resets), nullptr, 0,
                   &returned, nullptr, nullptr) != 0) {
        return fail("turning off UDP connection resets: Winsock error " + std::to_string(::WSAGetLastError()));
    }
    if (socket.bind(bind, ec); ec) {
        return fail("binding UDP " + bind.address().to_string() + ":" + std::to_string(bind.port()) + ": " +
                    ec.message());
    }
    if (socket.non_blocking(true, ec); ec) return fail("making the UDP socket non-blocking: " + ec.message());
    UdpSocket result(std::move(socket));
    // Windows' send offload (WSASendMsg with UDP_SEND_MSG_SIZE) exists only from Windows
    // 10 2004/Server 2022 on and cannot be exercised under Wine: every datagram is its own
    // WSASendTo, so segmentation_offload() stays false.
    result.local_endpoint_ = result.socket_.local_endpoint(ec);
    if (ec) return fail("reading the UDP socket's address: " + ec.message());
    return result;
}

boost::system::error_code UdpSocket::send(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                          const udp::endpoint& to) {
    return send_each(data, size, segment, to);
}

}  // namespace tarnwick::quic
