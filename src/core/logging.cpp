#include "core/logging.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/log_file.h"
#include "core/try.h"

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

// "HH:MM:SS [LEVEL] message\n" in UTC, one append per record (see LogFile for what
// other writers and a moved or deleted file do). A record that would take the file past
// its limit goes to a fresh file after rotation.
class LineFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LineFileSink(std::filesystem::path file, std::unique_ptr<LogFile> out, LogFileLimits limits)
        : file_(std::move(file)), out_(std::move(out)), limits_(limits), size_(out_->size()) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        using namespace std::chrono;
        const auto since_midnight = floor<seconds>(msg.time) - floor<days>(msg.time);
        const hh_mm_ss utc(since_midnight);
        line_.clear();
        fmt::format_to(std::back_inserter(line_), "{:02}:{:02}:{:02} [{}] ", utc.hours().count(),
                       utc.minutes().count(), utc.seconds().count(), level_name(msg.level));
        line_.append(msg.payload.data(), msg.payload.size());
        line_.push_back('\n');
        if (size_ > 0 && size_ + line_.size() > limits_.max_bytes) rotate();
        // A full disk must not take the process down: what was not written is dropped.
        size_ += out_->append(line_);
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
        auto fresh = LogFile::open(file_);
        if (!fresh) return;  // keep writing to the renamed file rather than nowhere
        out_ = std::move(*fresh);
        size_ = out_->size();
    }

    std::filesystem::path file_;
    std::unique_ptr<LogFile> out_;
    LogFileLimits limits_;
    std::uint64_t size_;
    std::string line_;
};

}  // namespace

Result<void> install_file_logger(const std::filesystem::path& file, LogFileLimits limits) {
    TARNWICK_TRY(out, LogFile::open(file));
    auto sink = std::make_shared<LineFileSink>(file, std::move(out), limits);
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
