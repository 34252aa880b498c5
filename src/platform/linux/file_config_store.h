#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/config_store.h"

namespace tarnwick::platform {

// Where the agent's values live in the file-backed registry, below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view config_key_path = "SOFTWARE\\Quenfold\\Tarnwick";

// The configuration store in the file-backed registry rooted at `root` (created on the
// first write), under config_key_path. open_config_store() is this on "registry".
std::unique_ptr<ConfigStore> file_config_store(std::filesystem::path root);

}  // namespace tarnwick::platform
