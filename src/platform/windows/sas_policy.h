#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace tarnwick::platform {

// The machine policy that lets services simulate the secure attention sequence.
inline constexpr wchar_t sas_policy_key_path[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// Sets bit 0 of the REG_DWORD "SoftwareSASGeneration" of the key `path` below `root`
// (created if missing), keeping the other bits. Returns the value found before: 0 when
// it was missing or not a DWORD. check_sas_generation() is this on HKEY_LOCAL_MACHINE and
// sas_policy_key_path.
Result<std::uint32_t> allow_software_sas(HKEY root, const std::wstring& path);

}  // namespace tarnwick::platform
