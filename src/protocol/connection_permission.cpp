/*
 * Converts permissions to and from their names and lists the members of a set. The name table is
 * indexed by enumerator value, so its order must match ConnectionPermission.
 */
#include "protocol/connection_permission.h"

#include <array>

namespace tarnwick {
namespace {
constexpr std::array<std::string_view, 5> permission_names{"control", "clipboard", "upload", "download", "unknown"};
}

std::string_view to_string(ConnectionPermission permission) {
    return permission_names[static_cast<std::size_t>(permission)];
}

ConnectionPermission parse_permission(std::string_view name) {
    // Stops before the last name: "unknown" takes the same way out as an unrecognized string.
    for (std::size_t i = 0; i + 1 < permission_names.size(); ++i) {
        if (permission_names[i] == name) return static_cast<ConnectionPermission>(i);
    }
    return ConnectionPermission::Unknown;
}

std::vector<ConnectionPermission> PermissionSet::members() const {
    std::vector<ConnectionPermission> out;
    for (std::size_t i = 0; i < permission_names.size(); ++i) {
        const auto p = static_cast<ConnectionPermission>(i);
        if (contains(p)) out.push_back(p);
    }
    return out;
}

}  // namespace tarnwick
