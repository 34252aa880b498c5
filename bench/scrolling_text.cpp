// Fills an X display's root window with text and scrolls it up by one line per step, a
// new line appearing at the bottom: the whole screen changes on every step, as when a
// terminal scrolls. Runs until it is killed.
//
//   capture_compare_scroller DISPLAY [STEPS_PER_SECOND]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <xcb/xcb.h>

#include "x_painter.h"

namespace {

constexpr int line_height = 13;  // the server's default font, "fixed"
constexpr int glyph_width = 6;

// Printable text that differs from line to line.
std::string line_text(std::uint64_t number, int columns) {
    static const char words[][8] = {"capture", "scroll", "frame", "encode", "pixel", "delta",
                                    "quartz",  "jumbo",  "vex",   "whiz",   "lorem", "ipsum"};
    std::string text = std::to_string(number) + ":";
    std::uint64_t state = number * 6364136223846793005ull + 1442695040888963407ull;
    while (static_cast<int>(text.size()) < columns) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += ' ';
        text += words[(state >> 33) % std::size(words)];
    }
    text.resize(static_cast<std::size_t>(columns));
    return text;
}

// ImageText8 takes at most 255 characters, so a line goes in pieces.
void draw_line(xcb_connection_t* c, xcb_window_t root, xcb_gcontext_t gc, int y, const std::string& text) {
    for (std::size_t offset = 0; offset < text.size(); offset += 255) {
        const auto piece = text.substr(offset, 255);
        xcb_image_text_8(c, static_cast<std::uint8_t>(piece.size()), root, gc,
                         static_cast<std::int16_t>(offset * glyph_width), static_cast<std::int16_t>(y),
                         piece.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto [c, rate] = tarnwick::bench::open_painter(argc, argv, "STEPS_PER_SECOND");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t root = screen->root;
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    const int columns = width / glyph_width;
    const int rows = height / line_height;

    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t values[] = {0xd0d0d0, 0x102030, 0};  // foreground, background, no exposures
    xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    const xcb_gcontext_t clear = xcb_generate_id(c);
    const std::uint32_t clear_values[] = {0x102030, 0};
    xcb_create_gc(c, clear, root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, clear_values);

    const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, root, clear, 1, &whole);
    std::uint64_t number = 0;
    for (int row = 0; row < rows; ++row) draw_line(c, root, gc, (row + 1) * line_height - 3, line_text(number++, columns));
    tarnwick::bench::round_trip(c);

    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = std::chrono::steady_clock::now();
    const int bottom = (rows - 1) * line_height;
    for (;;) {
        next += step;
        std::this_thread::sleep_until(next);
        xcb_copy_area(c, root, root, gc, 0, line_height, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(bottom));
        const xcb_rectangle_t last{0, static_cast<std::int16_t>(bottom), static_cast<std::uint16_t>(width),
                                   static_cast<std::uint16_t>(height - bottom)};
        xcb_poly_fill_rectangle(c, root, clear, 1, &last);
        draw_line(c, root, gc, bottom + line_height - 3, line_text(number++, columns));
        tarnwick::bench::round_trip(c);
        if (xcb_connection_has_error(c) != 0) return 1;
    }
}
