#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace tarnwick {

// The key the injector presses for a browser key name.
struct InjectedKey {
    // A key identified by its Windows virtual-key code (the injector maps it per platform).
    struct Named {
        std::uint16_t virtual_key;
        friend bool operator==(const Named&, const Named&) = default;
    };
    // A character typed through the machine's keyboard layout.
    struct Character {
        char32_t scalar;
        friend bool operator==(const Character&, const Character&) = default;
    };
    std::variant<Named, Character> value;
    friend bool operator==(const InjectedKey&, const InjectedKey&) = default;
};

// Maps a DOM key code ("KeyA", "Digit1", "ArrowUp") to the key to inject; the error is
// "Unknown key: " followed by the name. Pure: no state, no keyboard layout.
Result<InjectedKey> from_js_key(std::string_view name);

}  // namespace tarnwick
