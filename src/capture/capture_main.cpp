#include "capture/capture_main.h"

#include "core/logging.h"

namespace tarnwick {

boost::asio::awaitable<Result<void>> capture_main() {
    Error error("Desktop capture is not available in this build");
    logging::logger("tarnwick::capture")->error("Capture failed: {}", error.to_string());
    co_return std::unexpected(std::move(error));
}

}  // namespace tarnwick
