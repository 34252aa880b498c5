#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "file_transfer/file_transfer_op_client.h"
#include "webtransport/webtransport_transport.h"

namespace tarnwick::webtransport {

// A file transfer operation on a bidirectional stream the client opened after its
// control stream: request and reply are framed CBOR (4-octet little-endian length), the
// file's bytes follow unframed in one direction.
class FileTransferClient {
public:
    explicit FileTransferClient(BidirectionalStream stream) : stream_(std::move(stream)) {}

    // Fails on a frame above the stream-frame limit, a stream that ends before a whole
    // frame, or a payload that is no request.
    boost::asio::awaitable<Result<FileTransferOpRequest>> read_request();
    boost::asio::awaitable<Result<void>> send_reply(FileTransferOpReply reply);
    // The receive half, right after the request frame (nothing beyond it was read). The
    // send half is dropped.
    std::shared_ptr<ReadableByteStream> into_upload_stream() &&;
    // The send half; the receive half is dropped.
    std::shared_ptr<WritableByteStream> into_download_stream() &&;
    // For an upload whose client learns how it ended: both halves, the receive half right
    // after the request; the agent finishes the send half once the file is stored.
    BidirectionalStream into_upload_channel() &&;
    // Declines the operation: resets the stream in both directions with `code`.
    void refuse(std::uint32_t code) &&;

private:
    BidirectionalStream stream_;
};

static_assert(FileTransferOpClient<FileTransferClient>);

}  // namespace tarnwick::webtransport
