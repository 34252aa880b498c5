#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "file_transfer/file_transfer.h"
#include "streaming/remote_desktop_server.h"

namespace tarnwick {

// The WebRTC server with its file transfers, where the build has one (Linux); none where
// it has no WebRTC stack (Windows, so far), and then start requests for WebRTC are
// refused as for any protocol no server speaks.
std::shared_ptr<RemoteDesktopServer> make_webrtc_server(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<const FileTransferContext> file_context);

}  // namespace tarnwick
