/*
 * Replays clients' mouse and keyboard events on a platform sink and remembers which clients hold
 * which keys and buttons. Each event goes by type to the mouse or key handler, which updates the
 * holder lists only after the sink has accepted the action. Those lists drive the cleanup: when a
 * client leaves, or the injector is destroyed, the matching Up events are sent. Each public entry
 * point that injects ends with a flush.
 */
#include "input/input_injector.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <variant>

namespace tarnwick {

namespace {

// The wheel delta that makes up one notch; smaller amounts wait in the accumulators.
constexpr std::int32_t notch = 120;
// One wheel event from a client turns into at most this many notches; a hostile delta
// of two billion would otherwise keep the loop clicking for minutes.
constexpr std::int32_t max_notches_per_event = 100;

// Merges several lambdas into one callable, so std::visit picks the one matching the alternative
// held. An alternative that no lambda accepts is a compile error.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Lists a client once however often it sends Down, so a repeating key does not make the list grow.
void add_holder(std::vector<InputInjector::ClientId>& holders, InputInjector::ClientId client) {
    if (std::ranges::find(holders, client) == holders.end()) holders.push_back(client);
}

}  // namespace

InputInjector::InputInjector(std::unique_ptr<platform::InputSink> sink) : sink_(std::move(sink)) {}

InputInjector::~InputInjector() {
    for (const auto& held : held_keys_) sink_->key(held.key, Direction::Up);
    for (std::size_t button = 0; button < std::size(held_buttons_); ++button) {
        if (!held_buttons_[button].empty()) sink_->button(static_cast<MouseButton>(button), Direction::Up);
    }
    sink_->flush();
}

void InputInjector::handle_input(ClientId client, const InputEvent& event) {
    std::visit(Overloaded{[&](const InputEvent::Mouse& mouse) { handle_mouse(client, mouse); },
                          [&](const InputEvent::Keyboard& keyboard) { handle_key(client, keyboard); }},
               event.value);
    sink_->flush();
}

void InputInjector::handle_mouse(ClientId client, const InputEvent::Mouse& mouse) {
    // Every mouse event first puts the pointer where the client saw it; its own action
    // follows even when that move was refused.
    sink_->move_pointer(mouse.x, mouse.y);
    std::visit(Overloaded{[](const MouseEventType::Move&) {},
                          [&](const MouseEventType::Button& b) {
                              // A refused press records no holder, so no Up is sent for it later.
                              // A refused release leaves the holders in place, so the button can
                              // still be released afterwards.
                              if (!sink_->button(b.button, b.direction)) return;
                              auto& holders = held_buttons_[static_cast<std::size_t>(b.button)];
                              if (b.direction == Direction::Down) {
                                  add_holder(holders, client);
                              } else {
                                  holders.clear();
                              }
                          },
                          [&](const MouseEventType::Scroll& s) {
                              scroll(platform::InputSink::WheelAxis::horizontal, horizontal_, s.horizontal);
                              scroll(platform::InputSink::WheelAxis::vertical, vertical_, s.vertical);
                          }},
               mouse.event.value);
}

// Sends the whole notches and keeps the remainder with its sign. From 0, a delta of 300 sends 2
// and leaves 60, and another 60 then sends 1; a delta of -130 sends -1 and leaves -10.
void InputInjector::scroll(platform::InputSink::WheelAxis axis, std::int32_t& accumulator, std::int32_t delta) {
    // Wrapping 32-bit addition, as the deltas' own type would do it.
    accumulator = static_cast<std::int32_t>(static_cast<std::uint32_t>(accumulator) + static_cast<std::uint32_t>(delta));
    // Widened first because the magnitude of the lowest 32-bit value does not fit in 32 bits.
    if (std::abs(static_cast<std::int64_t>(accumulator)) < notch) return;
    const std::int32_t notches = accumulator / notch;
    accumulator -= notches * notch;
    // The accumulator has already given up all the notches, so those over the cap are dropped
    // rather than sent with the next event: 24000 is 200 notches, of which 100 are sent.
    sink_->wheel(axis, std::clamp(notches, -max_notches_per_event, max_notches_per_event));
}

void InputInjector::handle_key(ClientId client, const KeyboardEvent& event) {
    auto key = from_js_key(event.key);
    if (!key) return;
    if (!sink_->key(*key, event.direction)) return;
    // Looks up the translated key, not the browser name. ShiftLeft and ShiftRight translate alike
    // and so share one entry, which a release of either removes.
    const auto held = std::ranges::find(held_keys_, *key, &HeldKey::key);
    if (event.direction == Direction::Down) {
        if (held == held_keys_.end()) {
            held_keys_.push_back({*key, {client}});
        } else {
            add_holder(held->holders, client);
        }
    } else if (held != held_keys_.end()) {
        // A release from any client ends the hold for all of them.
        held_keys_.erase(held);
    }
}

void InputInjector::release_all_held_by(ClientId client) {
    // An entry is created with a holder, so an empty list here means this client was the last one.
    // The iterator comes from erase when an entry goes, since erasing invalidates the old one.
    for (auto it = held_keys_.begin(); it != held_keys_.end();) {
        std::erase(it->holders, client);
        if (it->holders.empty()) {
            sink_->key(it->key, Direction::Up);
            it = held_keys_.erase(it);
        } else {
            ++it;
        }
    }
    for (std::size_t button = 0; button < std::size(held_buttons_); ++button) {
        auto& holders = held_buttons_[button];
        // Unlike a key entry, a button's list exists even when nobody holds it. Without this test,
        // every idle button would be sent an Up.
        if (std::ranges::find(holders, client) == holders.end()) continue;
        std::erase(holders, client);
        if (holders.empty()) sink_->button(static_cast<MouseButton>(button), Direction::Up);
    }
    sink_->flush();
}

void InputInjector::release_all_held_by_absent(std::span<const ClientId> present) {
    // Absent clients are gathered before any release, because release_all_held_by erases from the
    // very lists being walked here. A client holding several keys is noted once.
    std::vector<ClientId> absent;
    const auto note = [&](const std::vector<ClientId>& holders) {
        for (const auto client : holders) {
            if (std::ranges::find(present, client) == present.end()) add_holder(absent, client);
        }
    };
    for (const auto& held : held_keys_) note(held.holders);
    for (const auto& holders : held_buttons_) note(holders);
    for (const auto client : absent) release_all_held_by(client);
}

}  // namespace tarnwick
