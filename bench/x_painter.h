// What the benchmarks' X painters share: their command line (a display and a rate) and
// waiting for the server to have painted.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <xcb/xcb.h>

namespace tarnwick::bench {

struct Painter {
    xcb_connection_t* connection;
    double rate;  // paints per second
};

// `PROGRAM DISPLAY [RATE]`, 60 per second unless given; exits with a message when the
// display is missing or cannot be opened.
inline Painter open_painter(int argc, char** argv, const char* rate_name) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DISPLAY [%s]\n", argv[0], rate_name);
        std::exit(2);
    }
    xcb_connection_t* c = xcb_connect(argv[1], nullptr);
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "cannot open display %s\n", argv[1]);
        std::exit(1);
    }
    return {c, argc > 2 ? std::atof(argv[2]) : 60.0};
}

inline void round_trip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace tarnwick::bench
