/*
 * Feeds input to the injector on an Xvfb server and compares the events that server reports with
 * expected lists of text such as "press key 50". Input enters through handle_input, or for single
 * characters straight through the sink's key method, passes the sink to the server and comes back
 * through the recorder. The recorder types its sentinel through the injector it is handed, so that
 * injector must outlive the recorded action. An injector keeps held keys, held buttons and wheel
 * remainders between calls, so the order of steps within a test matters, and some cases open an
 * injector of their own.
 */
#include <xcb/xcb.h>
#include "platform/linux/xcb_xkb.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include "input/input_injector.h"
#include "platform/linux/x11_input_sink.h"
#include "x_event_recorder.h"
#include "xvfb_display.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using test::XvfbDisplay;

constexpr int screen_width = 640;
constexpr int screen_height = 480;
// Keycodes of the server's default (evdev) keyboard.
constexpr int shift_l_keycode = 50;
constexpr int control_l_keycode = 37;
// Apart from the clients 1 to 7 that the tests use, so the sentinel key never mixes with their
// holds.
constexpr InputInjector::ClientId sentinel_client = 999;

InputEvent key(std::string name, Direction direction) { return InputEvent{KeyboardEvent{std::move(name), direction}}; }

// The shared recorder, its sentinel typed through `injector`.
class EventRecorder {
public:
    explicit EventRecorder(const std::string& display) : recorder_(display, screen_width, screen_height) {}

    std::vector<std::string> record(InputInjector& injector, const std::function<void()>& act) {
        // The sentinel takes the same injector as the action because the server handles the
        // requests of one connection in order; sent over another connection it could overtake the
        // events it is meant to follow.
        return recorder_.record(act, [&](bool press) {
            injector.handle_input(sentinel_client, key("F12", press ? Direction::Down : Direction::Up));
        });
    }

private:
    test::XEventRecorder recorder_;
};

// The unnamed last parameter carries no data. Callers pass {} for it, and it only marks the event
// as a move.
InputEvent mouse(std::uint32_t x, std::uint32_t y, MouseEventType::Move) {
    return InputEvent{InputEvent::Mouse{x, y, MouseEventType{MouseEventType::Move{}}}};
}
// The position 10,10 is where SetUp parks the pointer, so a button event brings no motion event
// with it. The scroll helper below uses the same spot for the same reason.
InputEvent click(MouseButton button, Direction direction) {
    return InputEvent{InputEvent::Mouse{10, 10, MouseEventType{MouseEventType::Button{button, direction}}}};
}
InputEvent scroll(std::int32_t horizontal, std::int32_t vertical) {
    return InputEvent{InputEvent::Mouse{10, 10, MouseEventType{MouseEventType::Scroll{horizontal, vertical}}}};
}
std::vector<std::string> key_stroke(int keycode) {
    return {"press key " + std::to_string(keycode), "release key " + std::to_string(keycode)};
}
// X has no wheel events of its own: one notch is a press and release of a button, 4 for up, 5 for
// down, 6 for left and 7 for right. The same list therefore serves for mouse buttons and for the
// wheel.
std::vector<std::string> clicks(int button, int count) {
    std::vector<std::string> events;
    for (int i = 0; i < count; ++i) {
        events.push_back("press button " + std::to_string(button));
        events.push_back("release button " + std::to_string(button));
    }
    return events;
}

// An injector on the test's own display.
Result<std::unique_ptr<InputInjector>> open_injector_on(const std::string& display) {
    auto sink = open_x11_input_sink(display);
    // The sink's error is handed on unchanged; the test for a missing XTEST extension compares its
    // exact text.
    if (!sink) return std::unexpected(std::move(sink.error()));
    return std::make_unique<InputInjector>(std::move(*sink));
}

// Switches the keyboard of `display` to its `group`, as a layout switcher does.
void lock_group(const std::string& display, std::uint8_t group) {
    test::XClient x(display);
    // The server accepts other XKB requests only from a connection that has announced its use of
    // the extension. The reply is fetched to complete that exchange and freed unread.
    std::free(xcb_xkb_use_extension_reply(x.connection(), xcb_xkb_use_extension(x.connection(), 1, 0), nullptr));
    // Only the group lock is affected: the zero masks leave the modifiers as they are. Groups
    // count from 0, so 1 selects "de" in the layout list "us,de".
    xcb_xkb_latch_lock_state(x.connection(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
    // Makes sure the server has handled the request before the connection closes and the caller
    // starts typing.
    x.sync();
}

// The server's current keymap as a program on the display reads it: xkbcomp's dump,
// compiled by libxkbcommon. Tells which character a key event stands for.
class ServerKeymap {
public:
    // Takes a snapshot: a later layout change is not seen, so an object has to be built after
    // setxkbmap has run. Each stage is only tried when the one before it succeeded, so a failed
    // dump or compilation leaves the state null and loaded() returns false.
    explicit ServerKeymap(const std::string& display) {
        std::string text;
        if (FILE* dump = ::popen(("/usr/bin/xkbcomp -xkb " + display + " - 2>/dev/null").c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, dump)) > 0;) text.append(buffer, n);
            ::pclose(dump);
        }
        context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
        if (context_) {
            keymap_.reset(xkb_keymap_new_from_string(context_.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                     XKB_KEYMAP_COMPILE_NO_FLAGS));
        }
        if (keymap_) state_.reset(xkb_state_new(keymap_.get()));
    }

    bool loaded() const { return state_ != nullptr; }

    // What `keycode` types in `group` with no modifier held; 0 for nothing.
    char32_t character(int keycode, std::uint8_t group) const {
        // The first three zeros clear the modifiers and the last argument locks the group, so
        // every query starts from the same state whatever was asked before. The state must exist,
        // so callers check loaded() first.
        xkb_state_update_mask(state_.get(), 0, 0, 0, 0, 0, group);
        return xkb_state_key_get_utf32(state_.get(), static_cast<xkb_keycode_t>(keycode));
    }

private:
    // Makes the matching unref function part of the pointer's type, so the smart pointers store no
    // function pointer. One template serves all three libxkbcommon types.
    template <auto Free>
    struct Deleter {
        void operator()(auto* p) const { Free(p); }
    };
    // Each of these is built from the one before it, and the declaration order lets them go in
    // reverse: the state, the keymap, then the context.
    std::unique_ptr<xkb_context, Deleter<xkb_context_unref>> context_;
    std::unique_ptr<xkb_keymap, Deleter<xkb_keymap_unref>> keymap_;
    std::unique_ptr<xkb_state, Deleter<xkb_state_unref>> state_;
};

class X11InputInjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.running());
        recorder_ = std::make_unique<EventRecorder>(display_.name());
        auto injector = open_injector_on(display_.name());
        ASSERT_TRUE(injector) << injector.error();
        injector_ = std::move(*injector);
        // Park the pointer where the button and wheel events happen, so they come alone.
        recorder_->record(*injector_, [&] { injector_->handle_input(1, mouse(10, 10, {})); });
    }

    std::vector<std::string> record(const std::function<void()>& act) { return recorder_->record(*injector_, act); }
    // One full key stroke by client 1. Sending the release as well leaves nothing held that could
    // swallow the press of a later stroke.
    std::vector<std::string> type(const std::string& name) {
        return record([&] {
            injector_->handle_input(1, key(name, Direction::Down));
            injector_->handle_input(1, key(name, Direction::Up));
        });
    }

    // Declared first so that the server is still running when the injector and the recorder close
    // their connections.
    XvfbDisplay display_{XvfbDisplay::Options{.width = screen_width, .height = screen_height, .arguments = {}}};
    std::unique_ptr<EventRecorder> recorder_;
    std::unique_ptr<InputInjector> injector_;
};

TEST_F(X11InputInjectorTest, PointerLandsOnTheNamedPixel) {
    struct Case {
        std::uint32_t x, y;
        std::string expected;
    };
    // Each target differs from the position before it, so every case is a real move. Coordinates
    // beyond the 640 x 480 screen end at its last pixel, 639,479. The value 4294967295 would be -1
    // as a signed 32-bit number and must still land at the right edge, not the left.
    const Case cases[] = {
        {0, 0, "motion 0,0"},
        {639, 0, "motion 639,0"},
        {639, 479, "motion 639,479"},
        {0, 479, "motion 0,479"},
        {320, 241, "motion 320,241"},
        {5000, 5000, "motion 639,479"},
        {4294967295u, 0, "motion 639,0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record([&] { injector_->handle_input(1, mouse(c.x, c.y, {})); }), std::vector{c.expected})
            << c.x << "," << c.y;
    }
}

TEST_F(X11InputInjectorTest, ButtonsPressAndReleaseTheirXButton) {
    // X buttons 4 to 7 stand for the wheel, which is why Back and Forward come out as 8 and 9.
    const std::pair<MouseButton, int> cases[] = {
        {MouseButton::Left, 1}, {MouseButton::Middle, 2}, {MouseButton::Right, 3},
        {MouseButton::Back, 8}, {MouseButton::Forward, 9},
    };
    for (const auto& [button, number] : cases) {
        EXPECT_EQ(record([&] {
                      injector_->handle_input(1, click(button, Direction::Down));
                      injector_->handle_input(1, click(button, Direction::Up));
                  }),
                  clicks(number, 1))
            << to_string(button);
    }
}

TEST_F(X11InputInjectorTest, WheelDeltasBecomeOneClickPerWholeNotch) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::int32_t, std::int32_t>> deltas;  // horizontal, vertical
        std::vector<std::string> expected;
    };
    const auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A notch is 120 units and the rest is carried over, separately for each axis. 250 gives two
    // clicks and keeps 10; 109 more makes 119 and no click, 110 more makes 120 and a third. In the
    // cancelling case 100 - 100 + 20 leaves 20, where a sum that ignored the sign would have
    // clicked. The last case holds over 17 million notches and is cut to 100.
    const Case cases[] = {
        {"three deltas of 40", {{0, 40}, {0, 40}, {0, 40}}, clicks(5, 1)},
        {"250 keeps 10: 109 more is short of a notch", {{0, 250}, {0, 109}}, clicks(5, 2)},
        {"250 keeps 10: 110 more completes one", {{0, 250}, {0, 110}}, clicks(5, 3)},
        {"up", {{0, -240}}, clicks(4, 2)},
        {"-130 horizontal keeps -10", {{-130, 0}, {-109, 0}}, clicks(6, 1)},
        {"-130 horizontal, then -110 completes one", {{-130, 0}, {-110, 0}}, clicks(6, 2)},
        {"right", {{120, 0}}, clicks(7, 1)},
        {"the other sign cancels a remainder", {{0, 100}, {0, -100}, {0, 20}}, {}},
        {"horizontal before vertical", {{120, 120}}, concat(clicks(7, 1), clicks(5, 1))},
        {"one event clicks at most 100 notches", {{0, 2147483647}}, clicks(5, 100)},
    };
    for (const auto& c : cases) {
        // A new injector for each case, since a remainder left by one case would shift the click
        // counts of the next.
        auto injector = open_injector_on(display_.name());
        ASSERT_TRUE(injector);
        EXPECT_EQ(recorder_->record(**injector,
                                    [&] {
                                        for (const auto& [h, v] : c.deltas) (*injector)->handle_input(1, scroll(h, v));
                                    }),
                  c.expected)
            << c.name;
    }
}

TEST_F(X11InputInjectorTest, NamedKeysPressTheirKey) {
    // Left and right variants share a key here: ShiftLeft and ShiftRight both press 50, and
    // ControlRight presses 37, the key the hold tests expect for ControlLeft.
    const std::pair<std::string, int> cases[] = {
        {"ArrowLeft", 113}, {"ArrowUp", 111},   {"ArrowRight", 114}, {"ArrowDown", 116}, {"F1", 67},
        {"F11", 95},        {"Enter", 36},      {"Tab", 23},         {"Escape", 9},      {"Backspace", 22},
        {"Delete", 119},    {"Space", 65},      {"Home", 110},       {"End", 115},       {"PageUp", 112},
        {"PageDown", 117},  {"ShiftLeft", 50},  {"ShiftRight", 50},  {"ControlRight", 37}, {"AltLeft", 64},
        {"MetaLeft", 133},
    };
    for (const auto& [name, keycode] : cases) EXPECT_EQ(type(name), key_stroke(keycode)) << name;
    EXPECT_EQ(type("F13"), std::vector<std::string>{}) << "an unknown key types nothing";
}

TEST_F(X11InputInjectorTest, CharactersTypeTheUnmodifiedKeyOfTheCurrentLayout) {
    struct Case {
        std::string key;
        std::vector<std::string> us;
        std::vector<std::string> de;
    };
    const std::vector<std::string> nothing;
    // A name stands for the character it has on a US keyboard, not for a place on the keyboard.
    // KeyZ thus presses 52 under us but 29 under de, where Z and Y have changed places. A
    // character that would need a modifier on every key offering it types nothing.
    const Case cases[] = {
        {"KeyZ", key_stroke(52), key_stroke(29)},
        {"KeyY", key_stroke(29), key_stroke(52)},
        {"KeyA", key_stroke(38), key_stroke(38)},
        {"Digit1", key_stroke(10), key_stroke(10)},
        {"Numpad1", key_stroke(10), key_stroke(10)},
        // Shift+7 and Shift+0 on de's main keys: the keypad's keys type them unmodified.
        {"Slash", key_stroke(61), key_stroke(106)},
        {"Minus", key_stroke(20), key_stroke(61)},
        {"Equal", key_stroke(21), key_stroke(125)},
        {"BracketLeft", key_stroke(34), nothing},  // AltGr+8 in de
    };
    struct Phase {
        std::string name;
        std::function<bool()> set_up;
        bool german;
    };
    const Phase phases[] = {
        {"us", [&] { return test::run_x_program("setxkbmap", display_.name(), {"us"}); }, false},
        {"de", [&] { return test::run_x_program("setxkbmap", display_.name(), {"de"}); }, true},
        {"us,de in its second group",
         [&] {
             // The layouts are loaded before the group is locked, because the second group only
             // means "de" once both are in the keymap.
             const bool set = test::run_x_program("setxkbmap", display_.name(), {"us,de"});
             lock_group(display_.name(), 1);
             return set;
         },
         true},
        {"us,de back in its first group", [&] { return lock_group(display_.name(), 0), true; }, false},
    };
    // One injector throughout: it follows every change the server reports.
    for (const auto& phase : phases) {
        ASSERT_TRUE(phase.set_up()) << phase.name;
        // The last phase changes only the active group and not the keymap, so this also fails if
        // the injector follows keymap changes alone.
        for (const auto& c : cases) EXPECT_EQ(type(c.key), phase.german ? c.de : c.us) << phase.name << ": " << c.key;
    }
}

TEST_F(X11InputInjectorTest, CharactersBeyondTheKeyNamesTypeThroughTheLayout) {
    auto opened = open_x11_input_sink(display_.name());
    ASSERT_TRUE(opened);
    // Refers to the sink object, not to the pointer that owns it, so it stays valid after the move
    // below for as long as the injector keeps the sink. Characters typed through it and the
    // recorder's sentinel then share one connection.
    InputSink& sink = **opened;
    InputInjector injector(std::move(*opened));  // for the recorder's sentinel
    ASSERT_TRUE(test::run_x_program("setxkbmap", display_.name(), {"de"}));
    const std::pair<char32_t, std::vector<std::string>> cases[] = {
        {U'\t', key_stroke(23)},         // Tab
        {U'\n', key_stroke(36)},         // Return
        {U'\0', {}},
        {U'\u00FC', key_stroke(34)},     // ü has a key of its own
        {U'\u00DF', key_stroke(20)},     // ß too
        {U'\u20AC', {}},                 // € needs AltGr
        {U'\U0001F600', {}},             // no key at all
    };
    for (const auto& [character, expected] : cases) {
        const InjectedKey key{InjectedKey::Character{character}};
        EXPECT_EQ(recorder_->record(injector,
                                    [&] {
                                        sink.key(key, Direction::Down);
                                        sink.key(key, Direction::Up);
                                    }),
                  expected)
            << static_cast<std::uint32_t>(character);
    }
}

TEST_F(X11InputInjectorTest, CharactersOfEveryScriptTypeInTheirLayoutGroup) {
    auto opened = open_x11_input_sink(display_.name());
    ASSERT_TRUE(opened);
    InputSink& sink = **opened;
    InputInjector injector(std::move(*opened));  // for the recorder's sentinel
    struct Case {
        const char* layouts;
        std::uint8_t group;
        std::u32string characters;
    };
    // XKB allows four groups at most, and the first list fills them all. The group number is the
    // zero-based place in the layout list, so 2 in "cz,ru,gr,il" is Greek.
    const Case cases[] = {
        {"cz,ru,gr,il", 0, U"\u011B\u0161\u010D\u0159\u017E\u00FD\u016F"},  // ěščřžýů (Latin-2 keysyms)
        {"cz,ru,gr,il", 1, U"\u0444\u044F\u0436\u0451\u0439"},                // фяжёй
        {"cz,ru,gr,il", 2, U"\u03B1\u03B2\u03C2\u03C9\u03B8"},                // αβςωθ, a third group
        {"cz,ru,gr,il", 3, U"\u05E9\u05D0\u05EA\u05E3\u05DD"},                // שאתףם, a fourth group
        {"us,ara", 1, U"\u0634\u0633\u064A\u0628\u0644"},                     // شسيبل
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::run_x_program("setxkbmap", display_.name(), {c.layouts})) << c.layouts;
        lock_group(display_.name(), c.group);
        // Read after setxkbmap, so it describes the layouts of this case; the group is passed with
        // each query.
        const ServerKeymap keymap(display_.name());
        ASSERT_TRUE(keymap.loaded()) << c.layouts;
        for (const char32_t character : c.characters) {
            const auto code = static_cast<std::uint32_t>(character);
            SCOPED_TRACE(::testing::Message() << c.layouts << " group " << int{c.group} << ": U+" << std::hex << code);
            const InjectedKey key{InjectedKey::Character{character}};
            const auto events = recorder_->record(injector, [&] {
                sink.key(key, Direction::Down);
                sink.key(key, Direction::Up);
            });
            // Must be fatal: with an empty list the access to events[0] below would be out of
            // range.
            ASSERT_EQ(events.size(), 2u) << (events.empty() ? "nothing typed" : events.front());
            // Cuts off the ten characters of "press key ", so "press key 52" gives 52.
            const int keycode = std::stoi(events[0].substr(std::string("press key ").size()));
            EXPECT_EQ(events, key_stroke(keycode));
            // No keycode is fixed in the table. The test asks the server's own keymap what the
            // pressed key types in this group, so it checks what a program would read, whichever
            // key the sink chose.
            EXPECT_EQ(static_cast<std::uint32_t>(keymap.character(keycode, c.group)), code)
                << "the program read key " << keycode;
        }
    }
    // A character the active group has no key for types nothing, even where another
    // group has one.
    ASSERT_TRUE(test::run_x_program("setxkbmap", display_.name(), {"cz,ru,gr,il"}));
    lock_group(display_.name(), 2);
    // Greek is active. The Latin "a" has a key in the Czech group and U+0444 one in the Russian
    // group, so a search across all groups would find both and type the wrong character.
    for (const char32_t character : {U'a', U'\u0444'}) {
        const InjectedKey key{InjectedKey::Character{character}};
        EXPECT_EQ(recorder_->record(injector,
                                    [&] {
                                        sink.key(key, Direction::Down);
                                        sink.key(key, Direction::Up);
                                    }),
                  std::vector<std::string>{})
            << static_cast<std::uint32_t>(character);
    }
}

TEST_F(X11InputInjectorTest, DestructionReleasesWhatIsHeld) {
    // Leaves Shift, Control and the right button down, held by two different clients. KeyA is
    // released again and so must not show up among the releases below.
    record([&] {
        injector_->handle_input(1, key("ShiftLeft", Direction::Down));
        injector_->handle_input(2, key("ControlLeft", Direction::Down));
        injector_->handle_input(1, click(MouseButton::Right, Direction::Down));
        injector_->handle_input(1, key("KeyA", Direction::Down));
        injector_->handle_input(1, key("KeyA", Direction::Up));
    });
    // The action destroys injector_, so the recorder needs a second injector to type its sentinel.
    auto other = open_injector_on(display_.name());
    ASSERT_TRUE(other);
    // The expected order is part of the check: the keys in the order they were pressed, then the
    // button.
    EXPECT_EQ(recorder_->record(**other, [&] { injector_.reset(); }),
              (std::vector<std::string>{"release key 50", "release key 37", "release button 3"}));
}

TEST_F(X11InputInjectorTest, HoldsOfADepartedClientEndUnlessAnotherClientHoldsToo) {
    struct Step {
        std::string what;
        std::function<void(InputInjector&)> act;
        std::vector<std::string> expected;
    };
    const auto press = [](InputInjector::ClientId client, std::string name) {
        // Captures the client and the name by value, because the returned function runs only after
        // press() has returned.
        return [client, name](InputInjector& injector) {
            injector.handle_input(client, key(name, Direction::Down));
        };
    };
    const auto depart = [](InputInjector::ClientId client) {
        return [client](InputInjector& injector) { injector.release_all_held_by(client); };
    };
    // One injector runs through the whole list, so each expectation rests on the holds left by the
    // steps above it; moving or dropping a step changes the later ones. Client 4 never pressed
    // Shift, yet its ShiftRight release lifts key 50 for client 3, which is why the departure of 3
    // then releases nothing.
    const Step steps[] = {
        {"1 holds Shift", press(1, "ShiftLeft"), {"press key 50"}},
        // A key already down gives no second press.
        {"2 holds Shift too", press(2, "ShiftLeft"), {}},
        {"1 holds the left button",
         [](InputInjector& injector) { injector.handle_input(1, click(MouseButton::Left, Direction::Down)); },
         {"press button 1"}},
        {"2 holds Control", press(2, "ControlLeft"), {"press key 37"}},
        {"1 leaves: Shift stays for 2", depart(1), {"release button 1"}},
        {"2 leaves", depart(2), {"release key 50", "release key 37"}},
        {"2 left already", depart(2), {}},
        {"3 holds Shift", press(3, "ShiftLeft"), {"press key 50"}},
        {"4 releases it for all",
         [](InputInjector& injector) { injector.handle_input(4, key("ShiftRight", Direction::Up)); },
         {"release key 50"}},
        {"3 leaves holding nothing", depart(3), {}},
        {"5 holds Alt", press(5, "AltLeft"), {"press key 64"}},
        {"6 holds Shift", press(6, "ShiftLeft"), {"press key 50"}},
        {"the session list keeps only 6",
         [](InputInjector& injector) {
             // Client 7 holds nothing, and listing it has no effect. Client 5 is absent from the
             // list, so its Alt is released, while the Shift of client 6 stays down.
             const InputInjector::ClientId present[] = {6, 7};
             injector.release_all_held_by_absent(present);
         },
         {"release key 64"}},
    };
    for (const auto& step : steps) EXPECT_EQ(record([&] { step.act(*injector_); }), step.expected) << step.what;
}

TEST_F(X11InputInjectorTest, ReconnectsToARestartedDisplay) {
    ASSERT_TRUE(display_.restart());
    // The old recorder's connection ended with the old server, so a new one has to be made before
    // anything can be recorded.
    recorder_ = std::make_unique<EventRecorder>(display_.name());
    // The first input finds the connection lost, and is lost with it.
    injector_->handle_input(1, mouse(1, 1, {}));
    EXPECT_EQ(record([&] { injector_->handle_input(1, mouse(2, 2, {})); }), std::vector<std::string>{"motion 2,2"});
}

TEST(X11InputInjectorOpen, FailsWithoutXtest) {
    // Built by hand instead of through the fixture, whose SetUp needs an injector that opens, and
    // that is what must fail here.
    XvfbDisplay display(XvfbDisplay::Options{.width = 320, .height = 240, .arguments = {"-extension", "XTEST"}});
    ASSERT_TRUE(display.running());
    const auto injector = open_injector_on(display.name());
    ASSERT_FALSE(injector);
    EXPECT_EQ(injector.error().to_string(), "X display " + display.name() + " has no XTEST extension");
}

}  // namespace
}  // namespace tarnwick::platform
