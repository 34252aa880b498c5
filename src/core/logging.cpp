#include "core/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tarnwick::logging {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return "ERROR";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::info: return "INFO";
        case spdlog::level::debug: return "DEBUG";
        default: return "TRACE";
    }
}

int open_log(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::uint64_t size_of(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// "HH:MM:SS [LEVEL] message\n" in UTC, one write() per record. The descriptor is opened
// with O_APPEND, so other writers and a file that is moved or deleted while we run
// never corrupt or stop the log. A record that would take the file past its limit goes
// to a fresh file after rotation.
class LineFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LineFileSink(std::filesystem::path file, int fd, LogFileLimits limits)
        : file_(std::move(file)), fd_(fd), limits_(limits), size_(size_of(fd)) {}
    ~LineFileSink() override { ::close(fd_); }
    LineFileSink(const LineFileSink&) = delete;
    LineFileSink& operator=(const LineFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        line_.clear();
        fmt::format_to(std::back_inserter(line_), "{:02}:{:02}:{:02} [{}] ", utc.tm_hour, utc.tm_min,
                       utc.tm_sec, level_name(msg.level));
        line_.append(msg.payload.data(), msg.payload.size());
        line_.push_back('\n');
        if (size_ > 0 && size_ + line_.size() > limits_.max_bytes) rotate();
        const char* p = line_.data();
        std::size_t left = line_.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk must not take the process down
            p += n;
            left -= static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
    }
    void flush_() override {}

private:
    std::filesystem::path numbered(unsigned n) const {
        auto path = file_;
        path += "." + std::to_string(n);
        return path;
    }

    // On any failure the current file is kept and grows: losing records is worse than
    // a log over its limit.
    void rotate() {
        std::error_code ignored;
        if (limits_.kept_files == 0) {
            std::filesystem::remove(file_, ignored);
        } else {
            std::filesystem::remove(numbered(limits_.kept_files), ignored);
            for (unsigned n = limits_.kept_files; n > 1; --n) {
                std::filesystem::rename(numbered(n - 1), numbered(n), ignored);
            }
            std::error_code moved;
            std::filesystem::rename(file_, numbered(1), moved);
            if (moved) return;
        }
        const int fresh = open_log(file_);
        if (fresh < 0) return;  // keep writing to the renamed file rather than nowhere
        ::close(fd_);
        fd_ = fresh;
        size_ = size_of(fd_);
    }

    std::filesystem::path file_;
    int fd_;
    LogFileLimits limits_;
    std::uint64_t size_;
    std::string line_;
};

}  // namespace

Result<void> install_file_logger(const std::filesystem::path& file, LogFileLimits limits) {
    const int fd = open_log(file);
    if (fd < 0) {
        return fail("Failed to open log file " + file.string() + ": " + std::strerror(errno));
    }
    auto sink = std::make_shared<LineFileSink>(file, fd, limits);
    auto root = std::make_shared<spdlog::logger>("tarnwick", sink);
    root->set_level(spdlog::level::info);
    root->flush_on(spdlog::level::trace);
    spdlog::drop_all();
    spdlog::set_default_logger(root);
    return {};
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    const std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto root = spdlog::default_logger();
    auto created = std::make_shared<spdlog::logger>(name, root->sinks().begin(), root->sinks().end());
    created->set_level(spdlog::level::info);
    created->flush_on(spdlog::level::trace);
    try {
        spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered the same target first; use that one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    return created;
}

}  // namespace tarnwick::logging
