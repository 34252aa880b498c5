/*
 * Carries one file operation over a bidirectional stream. The request is read as one
 * length-prefixed CBOR frame, a reply may be sent the same way, and then an rvalue-qualified
 * method hands over the halves the transfer needs or refuses it; after that the object holds no
 * usable stream.
 */
#include "webtransport/file_transfer_client.h"

#include <optional>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "streaming/message_reader.h"

namespace tarnwick::webtransport {

boost::asio::awaitable<Result<FileTransferOpRequest>> FileTransferClient::read_request() {
    // The reader asks for no more than the frame in hand, so the upload's bytes that
    // follow the request stay in the stream.
    MessageReader<SharedReceiveStream> reader(SharedReceiveStream(stream_.receive));
    auto frame = co_await reader.read();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // The reader met no error but has no frame either: the stream ended before one arrived, which
    // for a request is a failure.
    if (!*frame) co_return fail("End of stream");
    co_return FileTransferOpRequest::from_cbor_bytes(**frame);
}

boost::asio::awaitable<Result<void>> FileTransferClient::send_reply(FileTransferOpReply reply) {
    const std::vector<std::uint8_t> bytes = frame_le(to_cbor_bytes(reply));
    auto written = co_await stream_.send->write(bytes);
    co_return written;
}

std::shared_ptr<ReadableByteStream> FileTransferClient::into_upload_stream() && {
    stream_.send.reset();
    return std::move(stream_.receive);
}

std::shared_ptr<WritableByteStream> FileTransferClient::into_download_stream() && {
    stream_.receive.reset();
    return std::move(stream_.send);
}

BidirectionalStream FileTransferClient::into_upload_channel() && { return std::move(stream_); }

void FileTransferClient::refuse(std::uint32_t code) && {
    stream_.send->reset(code);
    stream_.receive->stop_sending(code);
    stream_ = {};
}

}  // namespace tarnwick::webtransport
