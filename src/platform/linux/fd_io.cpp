/*
 * Loops over raw descriptors that resume after EINTR and turn other errors into failed Results;
 * the descriptor stays the caller's to close.
 */
#include "platform/linux/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::platform {

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

Result<std::string> read_all(int fd) {
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // Zero bytes means end of file; an empty file gives an empty string, not a failure.
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // If 4 of 10 bytes were taken, the next round offers the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace tarnwick::platform
