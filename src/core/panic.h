#pragma once

#include <source_location>
#include <string_view>

namespace tarnwick {

// A fatal fault: writes one ERROR record naming the location and the message, then
// ends the whole process with status 1 at once, without unwinding.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Routes std::terminate (an exception escaping any thread or coroutine) to panic.
void install_panic_hook();

}  // namespace tarnwick
