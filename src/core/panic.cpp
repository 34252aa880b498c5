#include "core/panic.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "core/logging.h"

namespace tarnwick {
namespace {

// Source paths are reported from the source tree's root, like "src/core/panic.cpp".
std::string_view tree_relative(std::string_view file) {
    for (std::string_view root : {"/src/", "/tests/", "/bench/"}) {
        if (auto at = file.rfind(root); at != std::string_view::npos) return file.substr(at + 1);
    }
    return file;
}

[[noreturn]] void die(const std::string& description) {
    // Only the first fatal fault is reported; any other thread that faults meanwhile
    // waits for the process to end.
    static std::atomic<bool> dying{false};
    if (dying.exchange(true)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    logging::logger("tarnwick")->error("{}", description);
    std::_Exit(1);
}

void on_terminate() {
    std::string what = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            what = "uncaught exception of unknown type";
        }
    }
    die("panicked: " + what);
}

}  // namespace

void panic(std::string_view message, std::source_location where) {
    die("panicked at " + std::string(tree_relative(where.file_name())) + ":" + std::to_string(where.line()) +
        ":" + std::to_string(where.column()) + ": " + std::string(message));
}

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace tarnwick
