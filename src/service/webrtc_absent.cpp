/*
 * Supplies the WebRTC factory without a server: it logs the absence once per call and returns
 * null, which run_service_host leaves out of its server list.
 */
#include "service/webrtc_part.h"

#include "core/logging.h"

namespace tarnwick {

std::shared_ptr<RemoteDesktopServer> make_webrtc_server(boost::asio::any_io_executor,
                                                        std::shared_ptr<const FileTransferContext>) {
    logging::logger("tarnwick::service")->info("This build has no WebRTC server: clients connect over WebTransport");
    return nullptr;
}

}  // namespace tarnwick
