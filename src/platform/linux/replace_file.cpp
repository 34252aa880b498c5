#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/linux/fd_io.h"
#include "platform/linux/replace_file_at.h"
#include "platform/linux/unique_fd.h"

namespace tarnwick::platform {
namespace {

// Dot names: hidden from listings, and never a name that the registry store decodes.
std::string temporary_name() {
    static std::atomic<unsigned long> counter{0};
    return fmt::format(".tmp-{}-{}", ::getpid(), counter++);
}

}  // namespace

Result<void> replace_file_at(int dir, const std::string& name, std::string_view contents, mode_t mode) {
    std::string temp;
    UniqueFd file;
    // A name left behind by a crashed process with the same pid is skipped, not reused.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp = temporary_name();
        file = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
        if (!file && errno != EEXIST) return fail(errno_text(errno));
    }
    if (!file) return fail("no free temporary file name");

    const auto abandon = [&](const std::string& why) {
        file.reset();
        ::unlinkat(dir, temp.c_str(), 0);
        return fail(why);
    };
    // The umask may have narrowed the mode of open(); no byte is written before this.
    if (::fchmod(file.get(), mode) != 0) return abandon(errno_text(errno));
    if (auto written = write_all(file.get(), contents); !written) return abandon(written.error().message());
    if (::fsync(file.get()) != 0 || file.close() != 0) return abandon(errno_text(errno));
    // rename() replaces a symbolic link at `name` itself, never the file it points to.
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return abandon(errno_text(errno));
    // The rename is only durable once the directory itself is on disk.
    if (::fsync(dir) != 0) return fail(errno_text(errno));
    return {};
}

mode_t file_mode(FileAccess access) {
    switch (access) {
        case FileAccess::service_only: return 0600;
        case FileAccess::public_read: return 0644;
    }
    return 0600;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents, FileAccess access) {
    const auto failed = [&](const std::string& why) {
        return fail(fmt::format("Failed to replace {}: {}", path.string(), why));
    };
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed(errno_text(errno));
    auto replaced = replace_file_at(dir.get(), path.filename().string(), contents, file_mode(access));
    if (!replaced) return failed(replaced.error().message());
    return {};
}

}  // namespace tarnwick::platform
