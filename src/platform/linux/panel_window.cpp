/*
 * Asks the X11 window manager to leave a window off the taskbar and pager, and reports whether the
 * toolkit has lost its display. Both work on the toolkit's own connection, which is borrowed and
 * not closed here.
 */
#include "platform/panel_window.h"

#include <xcb/xcb.h>

#include <QGuiApplication>

#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/xcb_handles.h"

namespace tarnwick::platform {
namespace {

Result<xcb_atom_t> intern(xcb_connection_t* connection, std::string_view name) {
    // The 0 asks the server to create the atom if it does not know the name yet.
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, &raw_error));
    // Taken over only now because the reply call above is what fills raw_error.
    XcbError error(raw_error);
    if (!reply || error) return fail("cannot intern the atom " + std::string(name));
    return reply->atom;
}

// The toolkit's own connection to the display; none when the toolkit does not run on X11.
QNativeInterface::QX11Application* toolkit_x11() {
    return qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
}

}  // namespace

// Meant for a window that is not mapped yet: window managers take _NET_WM_STATE from the property
// at mapping, and later changes have to be requested by client message.
Result<void> keep_off_taskbar(std::uintptr_t native_window) {
    auto* x11 = toolkit_x11();
    if (!x11) return {};  // no X11 window manager to hint
    xcb_connection_t* connection = x11->connection();
    if (!connection || xcb_connection_has_error(connection)) return fail("no connection to the display");
    const auto window = static_cast<xcb_window_t>(native_window);
    // Held until return, so it spans each exchange with the server below.
    SigpipeBlock sigpipe;
    auto state = intern(connection, "_NET_WM_STATE");
    if (!state) return std::unexpected(std::move(state.error()));
    std::vector<xcb_atom_t> wanted;
    for (const auto name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        auto atom = intern(connection, name);
        if (!atom) return std::unexpected(std::move(atom.error()));
        wanted.push_back(*atom);
    }
    // The toolkit merges its own states into what it finds on an unmapped window.
    const auto cookie = xcb_change_property_checked(connection, XCB_PROP_MODE_APPEND, window, *state, XCB_ATOM_ATOM,
                                                    32, static_cast<std::uint32_t>(wanted.size()), wanted.data());
    // Waits for the server's answer, so a bad window id shows up here and not later as an error in
    // the toolkit's event loop.
    if (XcbError error{xcb_request_check(connection, cookie)}) {
        return fail("cannot set the window's state (X error " + std::to_string(error->error_code) + ")");
    }
    return {};
}

bool toolkit_display_lost() {
    auto* x11 = toolkit_x11();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    // Having no X11 connection counts as not lost.
    return connection && xcb_connection_has_error(connection) != 0;
}

}  // namespace tarnwick::platform
