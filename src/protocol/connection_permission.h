#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarnwick {

enum class ConnectionPermission : std::uint8_t { Control, Clipboard, Upload, Download, Unknown };

// "control", "clipboard", "upload", "download", "unknown".
std::string_view to_string(ConnectionPermission permission);
// Any string other than the four known ones is `Unknown`, never an error.
ConnectionPermission parse_permission(std::string_view name);

// The permissions granted to one session: a set without order or duplicates.
class PermissionSet {
public:
    PermissionSet() = default;
    PermissionSet(std::initializer_list<ConnectionPermission> permissions) {
        for (auto p : permissions) insert(p);
    }

    void insert(ConnectionPermission p) { bits_ |= bit(p); }
    bool contains(ConnectionPermission p) const { return (bits_ & bit(p)) != 0; }
    bool empty() const { return bits_ == 0; }
    // The members in enumeration order.
    std::vector<ConnectionPermission> members() const;

    friend bool operator==(PermissionSet, PermissionSet) = default;

private:
    static std::uint8_t bit(ConnectionPermission p) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(p)); }
    std::uint8_t bits_ = 0;
};

}  // namespace tarnwick
