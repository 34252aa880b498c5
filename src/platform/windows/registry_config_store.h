#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/config_store.h"

namespace tarnwick::platform {

// Where the agent's values live: HKEY_LOCAL_MACHINE\SOFTWARE\Quenfold\Tarnwick.
inline constexpr wchar_t config_key_path[] = L"SOFTWARE\\Quenfold\\Tarnwick";

// String values (REG_SZ) of the key `path` below `root`; the registry itself compares
// value names without regard to case. open_config_store() is this on HKEY_LOCAL_MACHINE
// and config_key_path.
std::unique_ptr<ConfigStore> registry_config_store(HKEY root, std::wstring path);

}  // namespace tarnwick::platform
