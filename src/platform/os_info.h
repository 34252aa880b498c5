#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::platform {

inline constexpr const char* unknown_os_name = "Unknown OS";
inline constexpr const char* unknown_os_version = "Unknown version";

// The operating system's product name and version as "/status" reports them.
struct OsInfo {
    std::string name;
    std::string version;
};

// Linux: PRETTY_NAME and VERSION_ID of /etc/os-release (falling back to
// /usr/lib/os-release). Each field that cannot be read is replaced by its default.
OsInfo os_info();

// The same from an os-release file at `os_release`.
OsInfo os_info_from(const std::filesystem::path& os_release);

}  // namespace tarnwick::platform
