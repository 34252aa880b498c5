#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::platform {

enum class RegistryHive { local_machine };

// String values addressed by hive, key path ("SOFTWARE\\Vendor\\Product") and value
// name, with the registry's rules: key and value names are compared without regard to
// letter case, and writing a value that exists under another spelling overwrites it
// under the spelling it already has.
//
// On Windows this is the system registry. On Linux it is a file-backed store:
//
//   <root>/<hive>/<key>/<key>/.../<value>.value
//
// <hive> is the hive's name (HKEY_LOCAL_MACHINE), each key path component is one
// directory and each value one file holding the string's bytes. Names are stored
// with every byte outside [A-Za-z0-9_-] written as %XX, so a stored name never holds a
// separator or a dot: no key path or value name can reach outside <root>, and a value
// file can never be taken for a key directory. Letter case is compared in ASCII only.
// Symbolic links inside the store are never followed. A value is replaced by writing
// a temporary file beside it, syncing it and renaming it over the old one, so a crash
// leaves either the old or the new string.
class RegistryStore {
public:
    // The store the service uses: on Linux the directory "registry" in the working
    // directory, which is the executable's directory.
    static RegistryStore system();

    // A file-backed store rooted at `root` (created on the first write).
    explicit RegistryStore(std::filesystem::path root);

    // The value's string, or none when the key or the value does not exist. A value
    // that is not a string (not UTF-8, or holding a NUL) or cannot be read is an error.
    Result<std::optional<std::string>> read_string(RegistryHive hive, std::string_view key_path,
                                                   std::string_view value_name) const;

    // Creates the key if missing and writes the value.
    Result<void> write_string(RegistryHive hive, std::string_view key_path, std::string_view value_name,
                              std::string_view value) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace tarnwick::platform
