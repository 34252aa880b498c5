#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "file_transfer/file_transfer_op_client.h"
#include "webrtc/webrtc_server.h"

namespace tarnwick {

// A file transfer operation on a "file_transfer" data channel the browser opened: the
// request is one binary CBOR message, so is the reply unless it is larger than a message
// may be (a large listing; see reply_pieces); the file's bytes follow as binary messages
// of at most message_size bytes. An upload whose request announces its size is
// complete when that many bytes are in, and the browser is then told whether the file was
// stored (it closes the channel only after that). Without a size the upload ends when the
// browser closes the channel; a channel cut with its connection looks the same, and the
// stack drops messages still queued when a close arrives, so such an upload may be
// stored without its last messages: browsers of ours always announce the size.
class WebRTCFileTransferClient {
public:
    // The largest message of a file's bytes, either way.
    static constexpr std::size_t message_size = 8192;

    WebRTCFileTransferClient(std::shared_ptr<RawDataChannel> channel, boost::asio::any_io_executor executor);
    WebRTCFileTransferClient(WebRTCFileTransferClient&&) noexcept = default;
    WebRTCFileTransferClient& operator=(WebRTCFileTransferClient&&) noexcept = default;
    // Closes the channel unless it became a stream.
    ~WebRTCFileTransferClient();

    // Fails on a text or empty message, a channel that closed first, or a payload that
    // is no request.
    boost::asio::awaitable<Result<FileTransferOpRequest>> read_request();
    boost::asio::awaitable<Result<void>> send_reply(FileTransferOpReply reply);
    // Each read gives the next message's bytes; the channel's close is the end of the
    // stream. A text message, one above message_size, or a message lost on the way fails
    // the stream.
    std::shared_ptr<ReadableByteStream> into_upload_stream() &&;
    struct UploadChannel {
        std::shared_ptr<ReadableByteStream> receive;
        // Finishing sends the upload reply again, resetting an error reply; then closes.
        std::shared_ptr<WritableByteStream> send;
    };
    UploadChannel into_upload_channel() &&;
    // Each write goes out as messages of at most message_size bytes; finishing or
    // resetting closes the channel (the browser tells the two apart by the byte count).
    std::shared_ptr<WritableByteStream> into_download_stream() &&;

private:
    std::shared_ptr<RawDataChannel> channel_;
    boost::asio::any_io_executor executor_;
};

static_assert(UploadOutcomeClient<WebRTCFileTransferClient>);

// The messages a reply goes out in: pieces of RawDataChannel::max_message_size bytes and a
// shorter last one (a reply of whole pieces ends with its last byte on its own). The
// browser decodes what it has at each short piece and waits for more while the reply is
// not whole.
std::vector<std::span<const std::uint8_t>> reply_pieces(std::span<const std::uint8_t> reply);

// Hands every file transfer channel to `operations` as a WebRTCFileTransferClient whose
// streams complete on `executor`.
class WebRTCFileTransfers final : public WebRTCFileTransferHandler {
public:
    WebRTCFileTransfers(boost::asio::any_io_executor executor,
                        std::shared_ptr<FileTransferHandler<WebRTCFileTransferClient>> operations)
        : executor_(std::move(executor)), operations_(std::move(operations)) {}

    void handle(std::shared_ptr<RawDataChannel> channel, PermissionSet permissions, std::uint64_t session) override;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<FileTransferHandler<WebRTCFileTransferClient>> operations_;
};

}  // namespace tarnwick
