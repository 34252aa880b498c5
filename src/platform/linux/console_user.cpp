#include "platform/console_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <systemd/sd-login.h>

#include "core/utf8.h"

namespace tarnwick::platform {
namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MallocString = std::unique_ptr<char, FreeDeleter>;

// The password database's name for `uid`. (sd_session_get_username would say the same,
// but only appeared after the systemd release we build against.)
std::optional<std::string> user_name_of(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_name) return std::nullopt;
        return std::string(found->pw_name);
    }
}

}  // namespace

std::optional<std::string> console_user_name() {
    char* raw_session = nullptr;
    uid_t uid = 0;
    const bool active = sd_seat_get_active("seat0", &raw_session, &uid) >= 0;
    const MallocString session(raw_session);
    if (!active || !session) {
        // Without a session the service captures its own display: its own account is
        // the one at that console.
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return std::nullopt;
        uid = ::geteuid();
    }

    auto name = user_name_of(uid);
    if (!name || !is_valid_utf8(*name)) return std::nullopt;
    return name;
}

}  // namespace tarnwick::platform
