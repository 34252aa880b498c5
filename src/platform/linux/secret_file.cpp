#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/linux/fd_io.h"
#include "platform/linux/unique_fd.h"

namespace tarnwick::platform {

Result<void> write_owner_only_file(const std::filesystem::path& path, std::string_view contents) {
    const auto failed = [&](const std::string& why) {
        return fail(fmt::format("Failed to write {}: {}", path.string(), why));
    };
    UniqueFd file(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return failed(errno_text(errno));
    // The mode of open() only applies to a file it creates.
    if (::fchmod(file.get(), 0600) != 0) return failed(errno_text(errno));
    if (auto written = write_all(file.get(), contents); !written) return failed(written.error().message());
    if (::fsync(file.get()) != 0 || file.close() != 0) return failed(errno_text(errno));
    return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    const auto failed = [&](const std::string& why) {
        return fail(fmt::format("Failed to read {}: {}", path.string(), why));
    };
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return failed(errno_text(errno));
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return failed(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    auto contents = read_all(file.get());
    if (!contents) return failed(contents.error().message());
    return std::move(*contents);
}

}  // namespace tarnwick::platform
