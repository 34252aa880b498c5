/*
 * Opens a bound, non-blocking UDP socket and sends buffers that hold one or more datagrams back to
 * back. open() finds out whether the kernel can cut such a buffer into datagrams itself; send()
 * then hands it over in one system call, or passes it to send_each when that is not possible. The
 * flag segmentation_offload_ carries this choice, and a refusal while sending turns it off for
 * later calls.
 */
#include "quic/udp_socket.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "quic/quic_log.h"

namespace tarnwick::quic {

namespace asio = boost::asio;
using asio::ip::udp;

Result<UdpSocket> UdpSocket::open(const asio::any_io_executor& executor, const udp::endpoint& bind,
                                  bool segmentation_offload) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    if (socket.open(bind.protocol(), ec); ec) return fail("opening a UDP socket: " + ec.message());
    if (socket.bind(bind, ec); ec) {
        return fail("binding UDP " + bind.address().to_string() + ":" + std::to_string(bind.port()) + ": " +
                    ec.message());
    }
    // send() calls sendmsg directly with no flags, so this mode is what makes a full socket buffer
    // return EAGAIN instead of blocking.
    if (socket.non_blocking(true, ec); ec) return fail("making the UDP socket non-blocking: " + ec.message());
    UdpSocket result(std::move(socket));
    // Asking for no default segment size tells whether the kernel can segment at all.
    int no_default_segment = 0;
    result.segmentation_offload_ = segmentation_offload &&
                                   ::setsockopt(result.socket_.native_handle(), SOL_UDP, UDP_SEGMENT,
                                                &no_default_segment, sizeof(no_default_segment)) == 0;
    // Read back from the socket because binding to port 0 lets the kernel pick the port.
    result.local_endpoint_ = result.socket_.local_endpoint(ec);
    if (ec) return fail("reading the UDP socket's address: " + ec.message());
    return result;
}

boost::system::error_code UdpSocket::send(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                          const udp::endpoint& to) {
    boost::system::error_code ec;
    // With size 3000 and segment 1200 the kernel sends datagrams of 1200, 1200 and 600 bytes. A
    // size of 1200 or less is one datagram and needs no control message.
    if (size > segment && segmentation_offload_) {
        iovec iov{const_cast<std::uint8_t*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
        message.msg_namelen = static_cast<socklen_t>(to.size());
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        auto* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The kernel takes the segment size as a 16-bit value, so segment must not exceed 65535.
        const auto segment_size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(header), &segment_size, sizeof(segment_size));
        if (::sendmsg(socket_.native_handle(), &message, 0) >= 0) return ec;
        const int error = errno;
        // Offload stays on here: a full buffer says nothing about whether segmentation works.
        if (error == EAGAIN || error == EWOULDBLOCK) return asio::error::would_block;
        // A device without checksum offload refuses segmentation: one datagram at a time
        // from now on.
        if (error != EIO && error != EINVAL && error != EOPNOTSUPP) return {error, boost::system::system_category()};
        log()->debug("UDP segmentation offload refused ({}), sending datagrams one by one", std::strerror(error));
        segmentation_offload_ = false;
    }
    return send_each(data, size, segment, to);
}

}  // namespace tarnwick::quic
