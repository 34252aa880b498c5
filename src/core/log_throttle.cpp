/*
 * Gives each cause a window that opens at a logged occurrence; both methods move an ended window's
 * count into one pending map under the mutex.
 */
#include "core/log_throttle.h"

namespace tarnwick {

bool LogThrottle::admit(std::string_view cause, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(cause);
    if (found == windows_.end()) {
        windows_.emplace(std::string(cause), Window{now, 0});
        return true;
    }
    Window& window = found->second;
    if (now - window.start < interval_) {
        ++window.held_back;
        return false;
    }
    // With a 10 s interval, occurrences at 0, 3 and 12 s bring a count of 1 here.
    if (window.held_back > 0) unreported_[found->first] += window.held_back;
    window = Window{now, 0};
    return true;
}

std::vector<LogThrottle::HeldBack> LogThrottle::take_held_back(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start < interval_) {
            ++it;
            continue;
        }
        if (it->second.held_back > 0) unreported_[it->first] += it->second.held_back;
        // The count is already saved, and the cause's next occurrence opens a new window and is
        // logged.
        it = windows_.erase(it);
    }
    std::vector<HeldBack> taken;
    taken.reserve(unreported_.size());
    for (auto& [cause, count] : unreported_) taken.push_back(HeldBack{cause, count});
    unreported_.clear();
    return taken;
}

}  // namespace tarnwick
