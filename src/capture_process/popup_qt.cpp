/*
 * Starts the Qt connected-users window and hands it back as the interface the capture process
 * holds, passing on the error if it cannot start.
 */
#include "capture_process/popup_factory.h"

#include <utility>

#include "popup/connected_users_popup.h"

namespace tarnwick {

Result<std::unique_ptr<capture::ConnectedUsersPopup>> start_connected_users_popup(boost::asio::any_io_executor loop) {
    auto started = popup::ConnectedUsersWindow::run(std::move(loop));
    if (!started) return std::unexpected(std::move(started.error()));
    return std::unique_ptr<capture::ConnectedUsersPopup>(std::move(*started));
}

}  // namespace tarnwick
