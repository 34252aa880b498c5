#include "webrtc/file_transfer_client.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "protocol/infallible_serializable.h"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// The bytes of an upload, message by message.
class UploadStream final : public ReadableByteStream, public std::enable_shared_from_this<UploadStream> {
public:
    UploadStream(std::shared_ptr<RawDataChannel> channel, asio::any_io_executor executor)
        : channel_(std::move(channel)), executor_(std::move(executor)) {}
    ~UploadStream() override { (void)channel_->close(); }

    // The channel stays open for the word on how the upload ended (UploadOutcome).
    void stop_sending(std::uint32_t) override { stopped_ = true; }

protected:
    void start_read_some(asio::mutable_buffer buffer, ReadHandler handler) override {
        // Bound to the caller's cancellation slot: an operation given up for a stall must
        // not wait on for the browser's next message.
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::co_spawn(executor_, read_some(shared_from_this(), buffer),
                       asio::bind_cancellation_slot(
                           slot, [executor = executor_, handler = std::move(handler)](
                                     std::exception_ptr fault,
                                     std::pair<boost::system::error_code, std::size_t> result) mutable {
                               if (fault) result = {asio::error::operation_aborted, 0};
                               // Completes through the handler's own executor, never inline.
                               asio::post(executor, asio::append(std::move(handler), result.first, result.second));
                           }));
    }

private:
    static asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        std::shared_ptr<UploadStream> self, asio::mutable_buffer buffer) {
        using Outcome = std::pair<boost::system::error_code, std::size_t>;
        while (self->used_ == self->pending_.size()) {
            if (self->stopped_) co_return Outcome{asio::error::operation_aborted, 0};
            auto message = co_await self->channel_->read();
            // A cancelled read also gives nothing, which must not pass for the end.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return Outcome{asio::error::operation_aborted, 0};
            if (!message) co_return Outcome{asio::error::eof, 0};
            // Anything but the file's bytes in agreed sizes means the browser is not
            // sending this file: nothing of it may be stored.
            if (message->text || self->channel_->lost_messages()) co_return Outcome{asio::error::invalid_argument, 0};
            if (message->data.size() > WebRTCFileTransferClient::message_size) {
                co_return Outcome{asio::error::message_size, 0};
            }
            self->pending_ = std::move(message->data);
            self->used_ = 0;
        }
        const std::size_t count = std::min(buffer.size(), self->pending_.size() - self->used_);
        std::memcpy(buffer.data(), self->pending_.data() + self->used_, count);
        self->used_ += count;
        co_return Outcome{boost::system::error_code{}, count};
    }

    std::shared_ptr<RawDataChannel> channel_;
    asio::any_io_executor executor_;
    std::vector<std::uint8_t> pending_;
    std::size_t used_ = 0;
    bool stopped_ = false;
};

// How an upload ended, for a browser that announced its size and so keeps the channel
// open until told: the upload reply once more when the file is stored, an error reply
// when it is not. A browser that ended its upload by closing the channel hears neither.
class UploadOutcome final : public WritableByteStream {
public:
    explicit UploadOutcome(std::shared_ptr<RawDataChannel> channel) : channel_(std::move(channel)) {}
    ~UploadOutcome() override { (void)channel_->close(); }

    asio::awaitable<Result<void>> write(std::span<const std::uint8_t>) override {
        co_return fail("An upload's outcome carries no bytes");
    }

    asio::awaitable<Result<void>> finish() override {
        co_return tell(FileTransferOpReply{FileTransferOpReply::FileUpload{}});
    }

    void reset(std::uint32_t) override { (void)tell(FileTransferOpReply{FileTransferOpReply::Failure{"Upload failed"}}); }

private:
    Result<void> tell(const FileTransferOpReply& reply) {
        const std::vector<std::uint8_t> bytes = to_cbor_bytes(reply);
        auto sent = channel_->write(bytes);
        (void)channel_->close();
        return sent;
    }

    std::shared_ptr<RawDataChannel> channel_;
};

// The bytes of a download, in messages the browser's reassembly expects.
class DownloadStream final : public WritableByteStream {
public:
    explicit DownloadStream(std::shared_ptr<RawDataChannel> channel) : channel_(std::move(channel)) {}
    ~DownloadStream() override { (void)channel_->close(); }

    asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override {
        // Read from the disk no faster than the browser takes it in, so that memory does
        // not grow with the file.
        co_await channel_->wait_for_room();
        for (std::size_t offset = 0; offset < bytes.size(); offset += WebRTCFileTransferClient::message_size) {
            auto sent = channel_->write(bytes.subspan(offset, std::min(WebRTCFileTransferClient::message_size,
                                                                       bytes.size() - offset)));
            if (!sent) co_return sent;
        }
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> finish() override { co_return channel_->close(); }

    void reset(std::uint32_t) override { (void)channel_->close(); }

private:
    std::shared_ptr<RawDataChannel> channel_;
};

}  // namespace

WebRTCFileTransferClient::WebRTCFileTransferClient(std::shared_ptr<RawDataChannel> channel,
                                                   asio::any_io_executor executor)
    : channel_(std::move(channel)), executor_(std::move(executor)) {}

WebRTCFileTransferClient::~WebRTCFileTransferClient() {
    if (channel_) (void)channel_->close();
}

asio::awaitable<Result<FileTransferOpRequest>> WebRTCFileTransferClient::read_request() {
    auto message = co_await channel_->read();
    if (!message || message->text || message->data.empty()) co_return fail("Failed to read request");
    co_return FileTransferOpRequest::from_cbor_bytes(message->data);
}

std::vector<std::span<const std::uint8_t>> reply_pieces(std::span<const std::uint8_t> reply) {
    constexpr std::size_t piece = RawDataChannel::max_message_size;
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t offset = 0; offset < reply.size();) {
        std::size_t count = std::min(piece, reply.size() - offset);
        // The last piece is always short: a reply of whole pieces ends with a byte of its own.
        if (count == piece && offset + count == reply.size()) --count;
        pieces.push_back(reply.subspan(offset, count));
        offset += count;
    }
    return pieces;
}

asio::awaitable<Result<void>> WebRTCFileTransferClient::send_reply(FileTransferOpReply reply) {
    const std::vector<std::uint8_t> bytes = to_cbor_bytes(reply);
    bool first = true;
    for (const auto piece : reply_pieces(bytes)) {
        // A large listing goes no faster than the browser takes it.
        if (!first) co_await channel_->wait_for_room();
        first = false;
        auto sent = channel_->write(piece);
        if (!sent) co_return sent;
    }
    co_return Result<void>{};
}

std::shared_ptr<ReadableByteStream> WebRTCFileTransferClient::into_upload_stream() && {
    return std::make_shared<UploadStream>(std::move(channel_), std::move(executor_));
}

WebRTCFileTransferClient::UploadChannel WebRTCFileTransferClient::into_upload_channel() && {
    auto outcome = std::make_shared<UploadOutcome>(channel_);
    return {std::move(*this).into_upload_stream(), std::move(outcome)};
}

std::shared_ptr<WritableByteStream> WebRTCFileTransferClient::into_download_stream() && {
    return std::make_shared<DownloadStream>(std::move(channel_));
}

void WebRTCFileTransfers::handle(std::shared_ptr<RawDataChannel> channel, PermissionSet permissions,
                                 std::uint64_t session) {
    operations_->handle(WebRTCFileTransferClient(std::move(channel), executor_), permissions, session);
}

}  // namespace tarnwick
