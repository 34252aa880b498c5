/*
 * Looks up the console user on each call and opens that user's files, passing on either failure.
 */
#include "file_transfer/file_transfer.h"

namespace tarnwick {

Result<std::unique_ptr<platform::UserFiles>> open_console_user_files() {
    auto user = platform::console_file_user();
    if (!user) return std::unexpected(std::move(user.error()));
    return platform::open_user_files(*user);
}

}  // namespace tarnwick
