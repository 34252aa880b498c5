#pragma once

// Where the connected-users window goes: the arithmetic of dragging, minimising and
// sliding, in the display's own pixels and free of the UI toolkit.

#include <chrono>
#include <cstdint>

namespace tarnwick::popup {

// Only this much of a minimised window stays on screen, at the right edge.
inline constexpr int minimised_strip = 30;
inline constexpr std::chrono::milliseconds slide_duration{500};
inline constexpr std::chrono::milliseconds animation_step{16};
inline constexpr std::chrono::milliseconds placement_period{250};

struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

// `value` truncated towards zero and held within the 32-bit range; NaN counts as 0.
std::int32_t saturating_trunc(double value);

// Quadratic ease-in-out: 0 at 0, 0.5 at 0.5, 1 at 1, slow at both ends.
double ease_in_out(double t);

// How far an animation of `duration` is after `elapsed`, from 0 to at most 1.
double animation_progress(std::chrono::nanoseconds elapsed, std::chrono::milliseconds duration);

// The position at eased progress `t` on the way from `start` to `target`.
Point animation_point(Point start, Point target, double t);

// Where a drag by (dx, dy) takes `window`, kept within `monitor`; a minimised window
// moves only vertically.
Point drag_target(Box window, Box monitor, bool minimised, double dx, double dy);

// The window's place when the application starts: the monitor's top-right corner.
Point start_position(Box window, Box monitor);

// Where minimising slides a window that is at height `y`.
Point minimised_position(Box monitor, int y);

// `window` moved up just enough to fit on `monitor` vertically, or `window`'s own
// position if it fits.
Point kept_on_screen(Box window, Box monitor);

}  // namespace tarnwick::popup
