/*
 * Resolves the running program's own path through the /proc/self/exe link, reporting failure
 * without throwing.
 */
#include "platform/process.h"

#include <system_error>

namespace tarnwick::platform {

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return path;
}

}  // namespace tarnwick::platform
