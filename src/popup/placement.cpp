/*
 * Computes the window's start, dragged, minimised and animated positions as plain arithmetic on
 * boxes, keeping no state. Drag and animation offsets are cut to whole pixels by saturating_trunc,
 * added in 64 bits and clamped back to 32.
 */
#include "popup/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick::popup {
namespace {

constexpr double int_min = std::numeric_limits<std::int32_t>::min();
constexpr double int_max = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, static_cast<std::int64_t>(int_min),
                                                              static_cast<std::int64_t>(int_max)));
}

// `from` + `delta` within [low, low + max(0, span)].
int clamp_span(int from, std::int32_t delta, int low, int span) {
    // Widened before adding, since the sum may not fit an int. With from 1800, delta 300, low 0
    // and span 1720, the result is 1720.
    const std::int64_t wanted = static_cast<std::int64_t>(from) + delta;
    const std::int64_t high = static_cast<std::int64_t>(low) + std::max(span, 0);
    return saturate(std::clamp<std::int64_t>(wanted, low, high));
}

}  // namespace

std::int32_t saturating_trunc(double value) {
    // NaN has no integer value to cast to, and clamping would let it through.
    if (std::isnan(value)) return 0;
    return static_cast<std::int32_t>(std::trunc(std::clamp(value, int_min, int_max)));
}

// Two parabolas that meet at 0.5: 0.25 gives 0.125 and 0.75 gives 0.875.
double ease_in_out(double t) {
    if (t < 0.5) return 2.0 * t * t;
    return 2.0 * (t - 0.5) * (1.0 - (t - 0.5)) + 0.5;
}

double animation_progress(std::chrono::nanoseconds elapsed, std::chrono::milliseconds duration) {
    // No duration means already finished, which also avoids dividing by zero.
    if (duration.count() <= 0) return 1.0;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return std::clamp(seconds / (static_cast<double>(duration.count()) / 1000.0), 0.0, 1.0);
}

Point animation_point(Point start, Point target, double t) {
    const double e = ease_in_out(t);
    const auto along = [e](int from, int to) {
        return saturate(static_cast<std::int64_t>(from) +
                        saturating_trunc((static_cast<double>(to) - static_cast<double>(from)) * e));
    };
    return {along(start.x, target.x), along(start.y, target.y)};
}

Point drag_target(Box window, Box monitor, bool minimised, double dx, double dy) {
    // A minimised window moves only vertically, so dx is ignored.
    const int x = minimised ? window.x
                            : clamp_span(window.x, saturating_trunc(dx), monitor.x, monitor.width - window.width);
    const int y = clamp_span(window.y, saturating_trunc(dy), monitor.y, monitor.height - window.height);
    return {x, y};
}

Point start_position(Box window, Box monitor) {
    return {monitor.x + std::max(monitor.width - window.width, 0), monitor.y};
}

Point minimised_position(Box monitor, int y) {
    // Leaves minimised_strip pixels inside the right edge, and at least as many above the bottom.
    return {monitor.x + monitor.width - minimised_strip, std::min(monitor.y + monitor.height - minimised_strip, y)};
}

Point kept_on_screen(Box window, Box monitor) {
    const int bottom = monitor.y + monitor.height;
    if (window.y + window.height <= bottom) return {window.x, window.y};
    // A window taller than the monitor keeps its top edge visible and overflows below.
    return {window.x, std::max(monitor.y, bottom - window.height)};
}

}  // namespace tarnwick::popup
