#pragma once

#include <shared_mutex>
#include <utility>

#include "config/config.h"

namespace tarnwick {

// The configuration as the service shares it between the orchestrator and the control
// server: many readers or one writer. Every access is a short synchronous section that
// never suspends, so a plain reader-writer lock serves the coroutines too.
class SharedConfig {
public:
    explicit SharedConfig(Config config) : config_(std::move(config)) {}

    template <typename F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const Config&>(config_));
    }

    template <typename F>
    auto write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(config_);
    }

private:
    mutable std::shared_mutex mutex_;
    Config config_;
};

}  // namespace tarnwick
