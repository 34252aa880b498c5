#pragma once

// The endpoint's UDP socket: non-blocking, and able to hand a burst of datagrams to the
// kernel in one call where the kernel splits them (UDP segmentation offload).

#include <cstddef>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"

namespace tarnwick::quic {

class UdpSocket {
public:
    // Binds at once, so that a taken port fails here. Segmentation offload is used when
    // asked for and the kernel offers it.
    static Result<UdpSocket> open(const boost::asio::any_io_executor& executor,
                                  const boost::asio::ip::udp::endpoint& bind, bool segmentation_offload);

    const boost::asio::ip::udp::endpoint& local_endpoint() const { return local_endpoint_; }
    // Whether the kernel splits one large send into datagrams.
    bool segmentation_offload() const { return segmentation_offload_; }
    // For waiting until it is readable or writable, and for receiving.
    boost::asio::ip::udp::socket& get() { return socket_; }

    // Sends datagrams of `segment` bytes each (the last may be shorter) that lie back to
    // back in `data`. boost::asio::error::would_block when the first would block.
    boost::system::error_code send(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                   const boost::asio::ip::udp::endpoint& to);

    void close();

private:
    explicit UdpSocket(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
    // One send per datagram, the way every OS can.
    boost::system::error_code send_each(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                        const boost::asio::ip::udp::endpoint& to);

    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint local_endpoint_;
    bool segmentation_offload_ = false;
};

}  // namespace tarnwick::quic
