#pragma once

// libxcb's XKB header names a member `explicit`, which C++ cannot parse; it is renamed
// here for its users. XCB's own headers (and what they pull in) come first, so the
// rename reaches nothing else.
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
