/*
 * Writes the log straight to a POSIX descriptor, with no buffer in between. LogFile::open creates
 * the file if needed and hands the descriptor to the object, which closes it when destroyed. After
 * opening, errors surface only as a size of 0 or a short count.
 */
#include "core/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::logging {
namespace {

// O_APPEND: other writers, and a file moved or deleted while we run, never corrupt or
// stop the log.
class PosixLogFile final : public LogFile {
public:
    explicit PosixLogFile(int fd) : fd_(fd) {}
    ~PosixLogFile() override { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    PosixLogFile(const PosixLogFile&) = delete;
    PosixLogFile& operator=(const PosixLogFile&) = delete;

    std::uint64_t size() const override {
        struct stat status {};
        return ::fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    }

    std::size_t append(std::string_view bytes) override {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            // Any error but EINTR ends the attempt; the returned count tells the caller how much
            // of `bytes` reached the file.
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        return written;
    }

private:
    int fd_;
};

}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Failed to open log file " + path.string() + ": " + std::strerror(errno));
    return std::make_unique<PosixLogFile>(fd);
}

}  // namespace tarnwick::logging
