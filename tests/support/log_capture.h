/*
 * Attaches one shared in-memory sink to a set of named loggers and lets a test read back what they
 * wrote. The constructor adds the sink to each logger and the destructor takes it out again, so
 * the loggers go on with the sinks they had. Logging threads append under the sink's own mutex,
 * and readers take copies under the same mutex.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/logging.h"

namespace tarnwick::test {

// Collects what the loggers of `targets` write while it lives, as "LEVEL message"
// lines (levels as spdlog names them: "info", "warning", "error").
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<Sink>()) {
        for (const std::string& target : targets) {
            auto logger = logging::logger(target);
            // The logger's own level is left alone, so messages it filters out do not reach the
            // capture.
            logger->sinks().push_back(sink_);
            loggers_.push_back(std::move(logger));
        }
    }
    ~LogCapture() {
        for (auto& logger : loggers_) std::erase(logger->sinks(), sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    // Matches whole lines, level included: "error disk full" does not count "error disk full
    // again". Searches a copy, so logging can go on meanwhile.
    std::size_t count(std::string_view line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    void clear() {
        std::lock_guard lock(sink_->lines_mutex);
        sink_->lines.clear();
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        // Separate from the mutex base_sink holds around sink_it_, which is protected there and so
        // out of reach for LogCapture.
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;

        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line(spdlog::level::to_string_view(msg.level).data(),
                             spdlog::level::to_string_view(msg.level).size());
            line += ' ';
            // The payload is the bare message without the logger's pattern. It is a view that ends
            // with the call, hence the copy.
            line.append(msg.payload.data(), msg.payload.size());
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace tarnwick::test
