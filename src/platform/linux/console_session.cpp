/*
 * Finds the desktop to capture and notices when it goes away. active_console_session() asks logind
 * for seat0's active session and its X display, and falls back to the process's own environment
 * when that yields nothing. The watch takes the session id at construction and compares it with a
 * fresh query on each changed() call. It also holds an X connection of its own, so a display
 * server that dies while the session id stays the same is noticed too.
 */
#include "platform/linux/console_session.h"
#include "platform/console_session_watch.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include <systemd/sd-login.h>
#include <xcb/xcb.h>

#include "platform/linux/xcb_handles.h"

namespace tarnwick::platform {
namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MallocString = std::unique_ptr<char, FreeDeleter>;

std::optional<std::string> active_seat0_session() {
    char* raw = nullptr;
    // sd-login hands the string over malloc'ed, hence the owner taken right after this test; the
    // copy returned does not depend on it.
    if (sd_seat_get_active("seat0", &raw, nullptr) < 0 || raw == nullptr) return std::nullopt;
    const MallocString session(raw);
    return std::string(session.get());
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty DISPLAY is not taken for a display.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// `name` from the environment of process `pid`, if we may read it.
std::optional<std::string> process_environment_variable(pid_t pid, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string_view rest(all);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        // Requiring '=' right after the name rules out longer names: for XAUTHORITY, ten
        // characters long, XAUTHORITY_OLD=x has '_' at index 10 and is passed over.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The session's leader from logind's record of it (the sd-login call for this came
// after the systemd release we build against).
std::optional<pid_t> session_leader(const std::string& id) {
    // The id becomes a file name below, and a slash would make it a path to somewhere else.
    if (id.find('/') != std::string::npos) return std::nullopt;
    std::ifstream in("/run/systemd/sessions/" + id);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("LEADER=")) continue;
        try {
            // stol throws on text without a number or out of range; either way the leader counts
            // as unknown.
            return static_cast<pid_t>(std::stol(line.substr(7)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> home_xauthority(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    const auto path = std::filesystem::path(entry->pw_dir) / ".Xauthority";
    std::error_code ec;
    // With an error code passed, exists() does not throw; a path that cannot be examined counts as
    // missing.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path.string();
}

std::optional<ConsoleSession> logind_session() {
    const auto id = active_seat0_session();
    if (!id) return std::nullopt;
    char* raw_display = nullptr;
    if (sd_session_get_display(id->c_str(), &raw_display) < 0 || raw_display == nullptr) return std::nullopt;
    const MallocString display(raw_display);
    ConsoleSession session{id, display.get(), std::nullopt};
    if (const auto leader = session_leader(*id)) session.xauthority = process_environment_variable(*leader, "XAUTHORITY");
    uid_t uid = 0;
    // The home file is tried only when the leader gave no XAUTHORITY. If both fail, the session is
    // still returned, without an authority.
    if (!session.xauthority && sd_session_get_uid(id->c_str(), &uid) >= 0) session.xauthority = home_xauthority(uid);
    return session;
}

class LinuxConsoleSessionWatch final : public ConsoleSessionWatch {
public:
    LinuxConsoleSessionWatch() : session_(active_seat0_session()) {
        if (environment_variable("DISPLAY")) display_.reset(xcb_connect(nullptr, nullptr));
        // A display never reached is the capturer's to report, not a change of session.
        if (display_ && xcb_connection_has_error(display_.get()) != 0) display_.reset();
    }

    bool changed() override {
        // Two absent sessions compare equal, so staying without one is no change, while gaining or
        // losing one is.
        if (active_seat0_session() != session_) return true;
        // Without a connection the session id alone decides.
        if (!display_) return false;
        // Reading the connection is what reveals that the server closed it.
        while (auto* event = xcb_poll_for_event(display_.get())) std::free(event);
        return xcb_connection_has_error(display_.get()) != 0;
    }

private:
    std::optional<std::string> session_;
    XcbConnection display_;
};

}  // namespace

Result<ConsoleSession> active_console_session() {
    // This also comes back empty for an active session that has no X display, and the environment
    // is then consulted.
    if (auto session = logind_session()) return std::move(*session);
    if (auto display = environment_variable("DISPLAY")) {
        return ConsoleSession{std::nullopt, std::move(*display), environment_variable("XAUTHORITY")};
    }
    return fail("Failed to get active console session id");
}

std::unique_ptr<ConsoleSessionWatch> watch_console_session() { return std::make_unique<LinuxConsoleSessionWatch>(); }

}  // namespace tarnwick::platform
