#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Keeps failures that anyone on the network can cause from flooding the log: of each
// cause, the first occurrence in an interval is logged and the rest are only counted.
// The counts come back through `take_held_back` once their interval has ended, so that
// the log still says how often it happened. Safe to use from several threads.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct HeldBack {
        std::string cause;
        std::uint64_t count = 0;
        friend bool operator==(const HeldBack&, const HeldBack&) = default;
    };

    explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

    // True when this occurrence of `cause` is to be logged.
    bool admit(std::string_view cause, Clock::time_point now);

    // The occurrences held back in intervals that ended by `now`, each reported once,
    // in the order of their causes.
    std::vector<HeldBack> take_held_back(Clock::time_point now);

private:
    struct Window {
        Clock::time_point start;
        std::uint64_t held_back = 0;
    };

    const Clock::duration interval_;
    std::mutex mutex_;
    // The causes are a handful of fixed texts, so the map stays small.
    std::map<std::string, Window, std::less<>> windows_;
    // Counts of windows that a later occurrence replaced before they were taken.
    std::map<std::string, std::uint64_t, std::less<>> unreported_;
};

}  // namespace tarnwick
