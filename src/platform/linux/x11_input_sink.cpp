// Input simulation on X11: XTEST fake input, keys looked up in the server's current
// keyboard mapping for the active XKB group.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include "platform/linux/xcb_xkb.h"
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/logging.h"
#include "platform/input_sink.h"
#include "platform/linux/x11_input_sink.h"
#include "platform/linux/xcb_handles.h"

namespace tarnwick::platform {

namespace {

struct KeySymbolsFree {
    void operator()(xcb_key_symbols_t* symbols) const { xcb_key_symbols_free(symbols); }
};
using KeySymbols = std::unique_ptr<xcb_key_symbols_t, KeySymbolsFree>;

// Keysyms of the virtual keys a named key carries. The generic modifiers are the left
// ones; the sided codes keep their side.
std::optional<xcb_keysym_t> keysym_of_virtual_key(std::uint16_t vk) {
    if (vk >= 0x70 && vk <= 0x7B) return 0xFFBE + (vk - 0x70);  // F1 … F12
    switch (vk) {
        case 0x08: return 0xFF08;  // BackSpace
        case 0x09: return 0xFF09;  // Tab
        case 0x0D: return 0xFF0D;  // Return
        case 0x10: return 0xFFE1;  // Shift_L
        case 0x11: return 0xFFE3;  // Control_L
        case 0x12: return 0xFFE9;  // Alt_L
        case 0x13: return 0xFF13;  // Pause
        case 0x14: return 0xFFE5;  // Caps_Lock
        case 0x1B: return 0xFF1B;  // Escape
        case 0x20: return 0x0020;  // space
        case 0x21: return 0xFF55;  // Prior
        case 0x22: return 0xFF56;  // Next
        case 0x23: return 0xFF57;  // End
        case 0x24: return 0xFF50;  // Home
        case 0x25: return 0xFF51;  // Left
        case 0x26: return 0xFF52;  // Up
        case 0x27: return 0xFF53;  // Right
        case 0x28: return 0xFF54;  // Down
        case 0x2C: return 0xFF61;  // Print
        case 0x2D: return 0xFF63;  // Insert
        case 0x2E: return 0xFFFF;  // Delete
        case 0x5B: return 0xFFEB;  // Super_L
        case 0x5C: return 0xFFEC;  // Super_R
        case 0x5D: return 0xFF67;  // Menu
        case 0x90: return 0xFF7F;  // Num_Lock
        case 0x91: return 0xFF14;  // Scroll_Lock
        case 0xA0: return 0xFFE1;  // Shift_L
        case 0xA1: return 0xFFE2;  // Shift_R
        case 0xA2: return 0xFFE3;  // Control_L
        case 0xA3: return 0xFFE4;  // Control_R
        case 0xA4: return 0xFFE9;  // Alt_L
        case 0xA5: return 0xFFEA;  // Alt_R
        default: return std::nullopt;
    }
}

// The character a keysym types. Layouts give characters with keysyms of every legacy
// block (Cyrillic, Greek, Hebrew, Arabic, Latin-2 …) as well as Unicode ones, so the
// whole table is needed, not just Latin-1.
std::optional<char32_t> character_of_keysym(xcb_keysym_t keysym) {
    const std::uint32_t character = xkb_keysym_to_utf32(keysym);
    if (character == 0) return std::nullopt;
    return static_cast<char32_t>(character);
}

// One key's symbols in every group as XKB holds them: `width` levels per group, group
// after group. (The core mapping shows only two groups.)
struct XkbKey {
    std::uint8_t group_info = 0;
    std::uint8_t width = 0;
    std::vector<xcb_keysym_t> symbols;
};
using XkbKeys = std::vector<XkbKey>;  // indexed by keycode

// Every key's symbols in every group; empty when the server does not answer.
XkbKeys read_xkb_keys(xcb_connection_t* c) {
    const XcbReply<xcb_xkb_get_map_reply_t> reply(xcb_xkb_get_map_reply(
        c,
        xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, 0),
        nullptr));
    if (!reply || (reply->present & XCB_XKB_MAP_PART_KEY_SYMS) == 0) return {};
    xcb_xkb_get_map_map_t map{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(reply.get()), reply->nTypes, reply->nKeySyms, reply->nKeyActions,
                               reply->totalActions, reply->totalKeyBehaviors, reply->virtualMods,
                               reply->totalKeyExplicit, reply->totalModMapKeys, reply->totalVModMapKeys,
                               reply->present, &map);
    XkbKeys keys(std::size_t{reply->firstKeySym} + reply->nKeySyms);
    auto key = xcb_xkb_get_map_map_syms_rtrn_iterator(reply.get(), &map);
    for (std::size_t code = reply->firstKeySym; key.rem > 0; ++code, xcb_xkb_key_sym_map_next(&key)) {
        const auto* symbols = xcb_xkb_key_sym_map_syms(key.data);
        keys[code] = XkbKey{key.data->groupInfo, key.data->width,
                            {symbols, symbols + xcb_xkb_key_sym_map_syms_length(key.data)}};
    }
    return keys;
}

// The keysym at `level` of `group` on `key`; a group the key lacks is brought into its
// range as the key says (wrapped, clamped or redirected), as the server does.
xcb_keysym_t xkb_keysym(const XkbKey& key, unsigned group, unsigned level) {
    const unsigned groups = key.group_info & 0x0F;
    if (groups == 0 || level >= key.width) return XCB_NO_SYMBOL;
    if (group >= groups) {
        switch (key.group_info & 0xC0) {
            case XCB_XKB_GROUPS_WRAP_CLAMP_INTO_RANGE: group = groups - 1; break;
            case XCB_XKB_GROUPS_WRAP_REDIRECT_INTO_RANGE: {
                group = (key.group_info >> 4) & 0x03;
                if (group >= groups) group = 0;
                break;
            }
            default: group %= groups; break;
        }
    }
    const std::size_t index = std::size_t{group} * key.width + level;
    return index < key.symbols.size() ? key.symbols[index] : XCB_NO_SYMBOL;
}

std::uint8_t button_number(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return 1;
        case MouseButton::Middle: return 2;
        case MouseButton::Right: return 3;
        case MouseButton::Back: return 8;
        case MouseButton::Forward: return 9;
    }
    return 1;
}

struct Connection {
    XcbConnection connection;
    xcb_window_t root = XCB_NONE;
    xcb_keycode_t min_keycode = 0;
    xcb_keycode_t max_keycode = 0;
    KeySymbols symbols;
    // The event code XKB's notices arrive with; 0 without XKB (one group only).
    std::uint8_t xkb_event = 0;
    // With XKB: every group's symbols, which the core mapping does not show.
    XkbKeys xkb_keys;

    xcb_connection_t* c() const { return connection.get(); }
};

Result<Connection> connect(const std::string& display) {
    auto opened = connect_display(display);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Connection x;
    x.connection = std::move(opened->connection);
    x.root = opened->screen.root;
    const auto* setup = xcb_get_setup(x.c());
    x.min_keycode = setup->min_keycode;
    x.max_keycode = setup->max_keycode;
    const std::string& name = opened->name;

    const auto* xtest = xcb_get_extension_data(x.c(), &xcb_test_id);
    if (xtest == nullptr || !xtest->present) return fail("X display " + name + " has no XTEST extension");
    x.symbols.reset(xcb_key_symbols_alloc(x.c()));
    if (!x.symbols) return fail("cannot read the keyboard mapping of X display " + name);

    // Without XKB there is one group, and the core notice of a new mapping. A client
    // that uses XKB no longer gets the core notice of a new keyboard: it asks for XKB's.
    // (A request to an absent extension would close the connection.)
    const auto* xkb_extension = xcb_get_extension_data(x.c(), &xcb_xkb_id);
    if (xkb_extension == nullptr || !xkb_extension->present) return x;
    const XcbReply<xcb_xkb_use_extension_reply_t> xkb(
        xcb_xkb_use_extension_reply(x.c(), xcb_xkb_use_extension(x.c(), 1, 0), nullptr));
    if (xkb && xkb->supported) {
        const std::uint16_t notices = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        // Checked, so that the server has the selection before any change it must report.
        const XcbError refused(xcb_request_check(
            x.c(), xcb_xkb_select_events_checked(x.c(), XCB_XKB_ID_USE_CORE_KBD, notices, 0, notices, 0xFF, 0xFF,
                                                 nullptr)));
        if (refused) return fail("X display " + name + " refused to report keyboard changes");
        x.xkb_event = xkb_extension->first_event;
        x.xkb_keys = read_xkb_keys(x.c());
    }
    return x;
}

class X11InputSink final : public InputSink {
public:
    X11InputSink(std::string display, Connection x) : display_(std::move(display)), x_(std::move(x)) {}

    // Waits for the server to carry out what was sent (the injector's last releases), so
    // that input from any later connection comes after it.
    ~X11InputSink() override {
        if (!x_.connection || xcb_connection_has_error(x_.c()) != 0) return;
        const SigpipeBlock quiet;
        std::free(xcb_get_input_focus_reply(x_.c(), xcb_get_input_focus(x_.c()), nullptr));
    }
    X11InputSink(const X11InputSink&) = delete;
    X11InputSink& operator=(const X11InputSink&) = delete;

    bool move_pointer(std::uint32_t x, std::uint32_t y) override {
        const SigpipeBlock quiet;
        if (!usable()) return false;
        // The server confines the pointer to the screen, so a position past an edge lands
        // on that edge; clamping only keeps it within the request's 16 bits.
        const auto clamp = [](std::uint32_t v) { return static_cast<std::int16_t>(std::min<std::uint32_t>(v, 0x7FFF)); };
        xcb_test_fake_input(x_.c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_.root, clamp(x), clamp(y), 0);
        return usable();
    }

    bool button(MouseButton button, Direction direction) override {
        const SigpipeBlock quiet;
        if (!usable()) return false;
        fake(direction == Direction::Down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button_number(button));
        return usable();
    }

    bool wheel(WheelAxis axis, std::int32_t notches) override {
        const SigpipeBlock quiet;
        if (!usable() || notches == 0) return false;
        const bool vertical = axis == WheelAxis::vertical;
        const std::uint8_t button = vertical ? (notches > 0 ? 5 : 4) : (notches > 0 ? 7 : 6);
        for (std::int32_t i = 0; i < std::abs(notches); ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
        return usable();
    }

    bool key(const InjectedKey& key, Direction direction) override {
        const SigpipeBlock quiet;
        if (!usable()) return false;
        const auto pressed = std::ranges::find(pressed_, key, &Pressed::key);
        std::optional<xcb_keycode_t> code;
        if (direction == Direction::Up && pressed != pressed_.end()) {
            // The key that went down, even if the layout changed since.
            code = pressed->code;
        } else {
            refresh_mapping();
            code = keycode_of(key);
        }
        if (!code) return false;
        fake(direction == Direction::Down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code);
        if (!usable()) return false;
        if (direction == Direction::Up) {
            if (pressed != pressed_.end()) pressed_.erase(pressed);
        } else if (pressed == pressed_.end()) {
            pressed_.push_back({key, *code});
        }
        return true;
    }

    void flush() override {
        if (!x_.connection) return;
        const SigpipeBlock quiet;
        xcb_flush(x_.c());
    }

private:
    struct Pressed {
        InjectedKey key;
        xcb_keycode_t code;
    };

    void fake(std::uint8_t type, std::uint8_t detail) {
        xcb_test_fake_input(x_.c(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    // False while the display is unreachable. A lost connection is opened again here
    // (the input that found it lost is gone with it).
    bool usable() {
        return keep_connected(x_, display_, "input", connect, [&] { pressed_.clear(); }) != XcbReconnect::unreachable;
    }

    // Brings the keyboard mapping and the active group up to date: the round trip makes
    // sure every change the server made before now has been reported, then the reports
    // are applied.
    void refresh_mapping() {
        group_ = 0;
        if (x_.xkb_event != 0) {
            const XcbReply<xcb_xkb_get_state_reply_t> state(
                xcb_xkb_get_state_reply(x_.c(), xcb_xkb_get_state(x_.c(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
            if (state) group_ = state->group;
        } else {
            std::free(xcb_get_input_focus_reply(x_.c(), xcb_get_input_focus(x_.c()), nullptr));
        }
        bool reload = false;
        for (;;) {
            const XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(x_.c()));
            if (!event) break;
            const auto type = event->response_type & 0x7F;
            if (type == XCB_MAPPING_NOTIFY) {
                xcb_refresh_keyboard_mapping(x_.symbols.get(), reinterpret_cast<xcb_mapping_notify_event_t*>(event.get()));
            } else if (x_.xkb_event != 0 && type == x_.xkb_event) {
                reload = true;
            }
        }
        if (reload) {
            x_.symbols.reset(xcb_key_symbols_alloc(x_.c()));
            x_.xkb_keys = read_xkb_keys(x_.c());
        }
    }

    // The keysym of `code` in the active group, plain (level 0) or shifted (level 1).
    // Without XKB's table, the core mapping's two groups: a key with fewer groups falls
    // back to its first, as XKB wraps groups.
    xcb_keysym_t keysym_at(xcb_keycode_t code, int level) const {
        if (!x_.xkb_keys.empty()) {
            if (code >= x_.xkb_keys.size()) return XCB_NO_SYMBOL;
            return xkb_keysym(x_.xkb_keys[code], group_, static_cast<unsigned>(level));
        }
        const int column = (group_ == 1 ? 2 : 0) + level;
        const auto keysym = xcb_key_symbols_get_keysym(x_.symbols.get(), code, column);
        if (keysym != XCB_NO_SYMBOL || column < 2) return keysym;
        return xcb_key_symbols_get_keysym(x_.symbols.get(), code, level);
    }

    // The key of the current layout for `key`: for a named key the key whose plain or
    // shifted symbol it is, for a character the key that types it without a modifier.
    std::optional<xcb_keycode_t> keycode_of(const InjectedKey& key) {
        if (const auto* character = std::get_if<InjectedKey::Character>(&key.value)) {
            if (character->scalar == U'\t') return keycode_of(InjectedKey{InjectedKey::Named{0x09}});
            if (character->scalar == U'\n') return keycode_of(InjectedKey{InjectedKey::Named{0x0D}});
            if (character->scalar == 0) return std::nullopt;
            return find_keycode(
                [&](xcb_keycode_t code) { return character_of_keysym(keysym_at(code, 0)) == character->scalar; });
        }
        const auto keysym = keysym_of_virtual_key(std::get<InjectedKey::Named>(key.value).virtual_key);
        if (!keysym) return std::nullopt;
        for (int level : {0, 1}) {
            const auto code = find_keycode([&](xcb_keycode_t code) { return keysym_at(code, level) == *keysym; });
            if (code) return code;
        }
        return std::nullopt;
    }

    template <typename Match>
    std::optional<xcb_keycode_t> find_keycode(Match match) const {
        for (int code = x_.min_keycode; code <= x_.max_keycode; ++code) {
            if (match(static_cast<xcb_keycode_t>(code))) return static_cast<xcb_keycode_t>(code);
        }
        return std::nullopt;
    }

    std::string display_;
    Connection x_;
    std::vector<Pressed> pressed_;
    // The active XKB group, as of the last refresh.
    std::uint8_t group_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputSink>> open_x11_input_sink(std::string display) {
    auto x = connect(display);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::make_unique<X11InputSink>(std::move(display), std::move(*x));
}

}  // namespace tarnwick::platform
