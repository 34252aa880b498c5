/*
 * Times are passed in as arguments, so whole intervals are played through without sleeping. For
 * each cause, admit lets one line through and counts the ones it refuses, and take_held_back hands
 * over the counts of intervals that have ended.
 */
#include "core/log_throttle.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using HeldBack = LogThrottle::HeldBack;

const LogThrottle::Clock::time_point t0{1000h};

TEST(LogThrottle, FirstOfEachCausePerIntervalIsLoggedTheRestAreCountedOnce) {
    LogThrottle throttle(10s);
    EXPECT_TRUE(throttle.admit("a", t0));
    EXPECT_TRUE(throttle.admit("b", t0 + 1s)) << "causes are throttled separately";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.admit("a", t0 + 2s));
    EXPECT_FALSE(throttle.admit("b", t0 + 9s));

    EXPECT_EQ(throttle.take_held_back(t0 + 9s), std::vector<HeldBack>{}) << "a's interval has not ended";
    EXPECT_EQ(throttle.take_held_back(t0 + 10s), (std::vector<HeldBack>{{"a", 5}}));
    // An interval runs from its own logged line and is over exactly at its length: "a" began at 0s
    // and is due at 10s, "b" began at 1s and is due at 11s.
    EXPECT_EQ(throttle.take_held_back(t0 + 11s), (std::vector<HeldBack>{{"b", 1}}));
    EXPECT_EQ(throttle.take_held_back(t0 + 60s), std::vector<HeldBack>{}) << "each count is reported once";

    EXPECT_TRUE(throttle.admit("a", t0 + 61s)) << "a quiet cause is logged again at once";
    EXPECT_FALSE(throttle.admit("a", t0 + 62s));
}

TEST(LogThrottle, CountOfAnIntervalReplacedBeforeItWasTakenIsNotLost) {
    LogThrottle throttle(10s);
    EXPECT_TRUE(throttle.admit("a", t0));
    EXPECT_FALSE(throttle.admit("a", t0 + 1s));
    EXPECT_FALSE(throttle.admit("a", t0 + 2s));
    // The next interval starts with a logged line before anyone took the count.
    EXPECT_TRUE(throttle.admit("a", t0 + 15s));
    EXPECT_FALSE(throttle.admit("a", t0 + 16s));
    // The 2 comes from the interval begun at 0s. The line refused at 16s belongs to the one begun
    // at 15s, so it is reported separately at 25s.
    EXPECT_EQ(throttle.take_held_back(t0 + 16s), (std::vector<HeldBack>{{"a", 2}}));
    EXPECT_EQ(throttle.take_held_back(t0 + 25s), (std::vector<HeldBack>{{"a", 1}}));
}

}  // namespace
}  // namespace tarnwick
