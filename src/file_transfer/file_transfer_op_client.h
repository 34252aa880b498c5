#pragma once

// The seam between the file transfer protocol and the channels its operations run on.
// The protocol is written once against FileTransferOpClient and instantiated for each
// transport's client type; a transport hands every operation that arrives to a
// FileTransferHandler of its client type.

#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "protocol/connection_permission.h"
#include "protocol/file_transfer_messages.h"
#include "streaming/byte_stream.h"

namespace tarnwick {

// One file transfer operation on its channel. read_request is called once, first;
// send_reply at most once; then at most one of the two conversions, which consume the
// client. Dropping the client or the stream it became ends the agent's use of the
// channel.
template <typename Client>
concept FileTransferOpClient =
    std::movable<Client> && requires(Client& client, Client&& consumed, FileTransferOpReply reply) {
        { client.read_request() } -> std::same_as<boost::asio::awaitable<Result<FileTransferOpRequest>>>;
        { client.send_reply(reply) } -> std::same_as<boost::asio::awaitable<Result<void>>>;
        // The bytes the client sends after its request.
        { std::move(consumed).into_upload_stream() } -> std::same_as<std::shared_ptr<ReadableByteStream>>;
        // Where the bytes that follow the reply go.
        { std::move(consumed).into_download_stream() } -> std::same_as<std::shared_ptr<WritableByteStream>>;
    };

// A client whose upload can end with a word to the client: into_upload_channel() gives
// the upload stream (`receive`) together with the agent's direction (`send`), which the
// protocol finishes once the file is stored and resets when it could not be.
template <typename Client>
concept UploadOutcomeClient = FileTransferOpClient<Client> && requires(Client&& consumed) {
    { std::move(consumed).into_upload_channel().receive } -> std::convertible_to<std::shared_ptr<ReadableByteStream>>;
    { std::move(consumed).into_upload_channel().send } -> std::convertible_to<std::shared_ptr<WritableByteStream>>;
};

// Takes over each file transfer operation a transport receives, with the permissions of
// the session it arrived on and that session's client id. Called from that session's
// task: must not block, long work belongs in a task of its own.
template <FileTransferOpClient Client>
class FileTransferHandler {
public:
    virtual ~FileTransferHandler() = default;
    virtual void handle(Client client, PermissionSet permissions, std::uint64_t session) = 0;
};

}  // namespace tarnwick
