// Paints the current CLOCK_REALTIME milliseconds into the top left corner of an X
// display's root window as a row of black and white blocks, most significant bit first,
// with the complement in a second row below so that a reader can reject a torn or
// smeared picture. Runs until it is killed. bench/glass_to_glass.mjs reads it back.
//
//   glass_to_glass_drawer DISPLAY [PAINTS_PER_SECOND]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "x_painter.h"

namespace {

// Keep in step with bench/glass_to_glass.mjs. Blocks this large survive 4:2:0 and a low
// bit rate; 42 bits hold milliseconds since 1970 for a long while yet.
constexpr int bits = 42;
constexpr int block = 16;

std::uint64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000u;
}

}  // namespace

int main(int argc, char** argv) {
    const auto [c, rate] = tarnwick::bench::open_painter(argc, argv, "PAINTS_PER_SECOND");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_gcontext_t gcs[2];
    const std::uint32_t colours[2] = {0x000000, 0xffffff};
    for (int i = 0; i < 2; ++i) {
        gcs[i] = xcb_generate_id(c);
        const std::uint32_t values[] = {colours[i], 0};  // foreground, no exposures
        xcb_create_gc(c, gcs[i], root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    }

    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = std::chrono::steady_clock::now();
    std::vector<xcb_rectangle_t> by_colour[2];
    for (;;) {
        next += step;
        std::this_thread::sleep_until(next);
        const std::uint64_t ms = now_ms();
        by_colour[0].clear();
        by_colour[1].clear();
        for (int i = 0; i < bits; ++i) {
            const int bit = static_cast<int>((ms >> (bits - 1 - i)) & 1u);
            const auto x = static_cast<std::int16_t>(i * block);
            by_colour[bit].push_back({x, 0, block, block});
            by_colour[1 - bit].push_back({x, block, block, block});
        }
        for (int i = 0; i < 2; ++i)
            xcb_poly_fill_rectangle(c, root, gcs[i], static_cast<std::uint32_t>(by_colour[i].size()), by_colour[i].data());
        tarnwick::bench::round_trip(c);
        if (xcb_connection_has_error(c) != 0) return 1;
    }
}
