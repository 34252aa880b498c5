/*
 * Builds the WebRTC server from the inside out: transfers over the caller's shared file context, a
 * WebRTC wrapper around them, then the server that owns the wrapper.
 */
#include "service/webrtc_part.h"

#include "webrtc/file_transfer_client.h"
#include "webrtc/webrtc_server.h"

namespace tarnwick {

std::shared_ptr<RemoteDesktopServer> make_webrtc_server(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<const FileTransferContext> file_context) {
    // The executor is passed on unmoved because the server below still needs it.
    auto file_transfers = std::make_shared<WebRTCFileTransfers>(
        executor, std::make_shared<FileTransfers<WebRTCFileTransferClient>>(executor, std::move(file_context)));
    return std::make_shared<WebRTCServer>(executor, WebRTCServer::Options{.file_transfers = std::move(file_transfers)});
}

}  // namespace tarnwick
