#include "platform/secure_attention.h"
#include "platform/windows/sas_policy.h"

#include "core/logging.h"
#include "platform/windows/win32_error.h"
#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {

Result<std::uint32_t> allow_software_sas(HKEY root, const std::wstring& path) {
    UniqueKey key;
    LSTATUS status = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                       nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) return fail_win32("Failed to open the secure attention policy key", status);
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    status = ::RegQueryValueExW(key.get(), L"SoftwareSASGeneration", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                &size);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) value = 0;
    const DWORD allowed = value | 1;
    status = ::RegSetValueExW(key.get(), L"SoftwareSASGeneration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&allowed),
                              sizeof allowed);
    if (status != ERROR_SUCCESS) return fail_win32("Failed to write SoftwareSASGeneration", status);
    return static_cast<std::uint32_t>(value);
}

Result<void> check_sas_generation() {
    auto before = allow_software_sas(HKEY_LOCAL_MACHINE, sas_policy_key_path);
    if (!before) return std::unexpected(before.error());
    logging::logger("tarnwick::service")->info("SAS generation: {}", *before);
    return {};
}

// SendSAS lives in sas.dll, for which the toolchain has no import library; it is found at
// run time. Only services with the policy above (or UIAccess programs) may call it.
// Windows has the sequence, so the desktop never gets the key chord instead: keys cannot
// raise it, even when this call fails (which is logged).
bool send_sas() {
    auto log = logging::logger("tarnwick::platform");
    const HMODULE sas = ::LoadLibraryW(L"sas.dll");
    if (!sas) {
        log->warn("{}", win32_error_message("Failed to load sas.dll: Ctrl-Alt-Del was not sent"));
        return true;
    }
    using SendSasFunction = void(WINAPI*)(BOOL);
    const auto send = reinterpret_cast<SendSasFunction>(reinterpret_cast<void*>(::GetProcAddress(sas, "SendSAS")));
    if (send) {
        // FALSE: the caller is a service, not an application.
        send(FALSE);
    } else {
        log->warn("{}", win32_error_message("sas.dll has no SendSAS: Ctrl-Alt-Del was not sent"));
    }
    ::FreeLibrary(sas);
    return true;
}

}  // namespace tarnwick::platform
