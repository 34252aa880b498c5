/*
 * Keeps configuration strings as values of one registry key. Each call opens the key anew and
 * closes it on return, so a store holds no open key of its own and sees changes made by others.
 * Reading asks for type and size first and then for the data; text is converted between UTF-8 and
 * UTF-16 on the way.
 */
#include "platform/windows/registry_config_store.h"

#include <utility>

#include "platform/windows/win32_error.h"
#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {
namespace {

class RegistryConfigStore final : public ConfigStore {
public:
    RegistryConfigStore(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {}

    Result<std::optional<std::string>> read_string(std::string_view name) const override {
        UniqueKey key;
        LSTATUS status = ::RegOpenKeyExW(root_, path_.c_str(), 0, KEY_READ, key.out());
        // A missing key, like a missing value below, is an empty optional rather than an error, so
        // callers can tell "not set" from "could not be read".
        if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
        if (status != ERROR_SUCCESS) return fail_win32("Failed to open the configuration key", status);
        const std::wstring value_name = to_wide(name);
        DWORD type = 0;
        DWORD bytes = 0;
        status = ::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &bytes);
        if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
        if (status != ERROR_SUCCESS) return fail_win32("Failed to read " + std::string(name), status);
        if (type != REG_SZ) return fail(std::string(name) + " is not a string value");
        // A value written in between may have grown: ask again until it fits.
        std::wstring text;
        for (;;) {
            // The extra character leaves room to spare and makes up for the division rounding
            // down: 7 bytes give 3 + 1 characters, or 8 bytes.
            text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
            DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
            status = ::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(text.data()), &size);
            if (status == ERROR_MORE_DATA) {
                bytes = size;
                continue;
            }
            if (status != ERROR_SUCCESS) return fail_win32("Failed to read " + std::string(name), status);
            // Checked again, as the value may have been replaced by one of another type since the
            // first query.
            if (type != REG_SZ) return fail(std::string(name) + " is not a string value");
            // Stored strings need not end in a NUL, or may carry several.
            text.resize(size / sizeof(wchar_t));
            if (const auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
            return std::optional<std::string>(to_utf8(text));
        }
    }

    Result<void> write_string(std::string_view name, std::string_view value) override {
        UniqueKey key;
        // Opens the key if it exists and creates it otherwise, so the first write needs no setup.
        LSTATUS status = ::RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_READ | KEY_WRITE, nullptr, key.out(), nullptr);
        if (status != ERROR_SUCCESS) return fail_win32("Failed to create the configuration key", status);
        const std::wstring text = to_wide(value);
        // The size is in bytes and includes the terminating NUL: "abc" is stored as 8 bytes.
        status = ::RegSetValueExW(key.get(), to_wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) return fail_win32("Failed to write " + std::string(name), status);
        return {};
    }

private:
    // Not closed here, so it must stay valid for as long as the store is used.
    HKEY root_;
    std::wstring path_;
};

}  // namespace

std::unique_ptr<ConfigStore> registry_config_store(HKEY root, std::wstring path) {
    return std::make_unique<RegistryConfigStore>(root, std::move(path));
}

std::unique_ptr<ConfigStore> open_config_store() { return registry_config_store(HKEY_LOCAL_MACHINE, config_key_path); }

}  // namespace tarnwick::platform
