// The capture run mode of the Windows build, until the capture process exists there: the
// service never launches it (its launcher fails first), and started by hand it says why
// it cannot serve and ends as a failed capture run does.

#include "capture_process/capture_process.h"

#include "core/error.h"
#include "core/logging.h"

namespace tarnwick {

boost::asio::awaitable<Result<void>> capture_main() {
    logging::logger("tarnwick::capture")->error("This build has no capture process for Windows");
    co_return fail("This build has no capture process for Windows");
}

}  // namespace tarnwick
