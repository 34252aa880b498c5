// Builds without a connected-users window (Windows, until it has one of its own).

#include "capture_process/popup_factory.h"

namespace tarnwick {

Result<std::unique_ptr<capture::ConnectedUsersPopup>> start_connected_users_popup(boost::asio::any_io_executor) {
    return fail("this build has no connected-users window for Windows");
}

}  // namespace tarnwick
