/*
 * Writes a file that only its owner may access, and reads back a whole file once it is known to be
 * a regular one. Writing goes through replace_file, reading through a descriptor that is checked
 * before its contents are taken. Both refuse a symbolic link as the last path component.
 */
#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/linux/fd_io.h"
#include "platform/linux/unique_fd.h"
#include "platform/replace_file.h"

namespace tarnwick::platform {

Result<void> write_owner_only_file(const std::filesystem::path& path, std::string_view contents) {
    // Replacing a link would be safe, but a link where a secret belongs is refused outright.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return fail(fmt::format("Failed to write {}: it is a symbolic link", path.string()));
    }
    return replace_file(path, contents, FileAccess::service_only);
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    const auto failed = [&](const std::string& why) {
        return fail(fmt::format("Failed to read {}: {}", path.string(), why));
    };
    // O_NOFOLLOW makes a link at the end of the path fail here, and O_NONBLOCK keeps a FIFO with
    // no writer from blocking the open before the type check below.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return failed(errno_text(errno));
    struct stat st{};
    // Asked of the descriptor, not the path, so the file checked is the one read.
    if (::fstat(file.get(), &st) != 0) return failed(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    auto contents = read_all(file.get());
    if (!contents) return failed(contents.error().message());
    return std::move(*contents);
}

}  // namespace tarnwick::platform
