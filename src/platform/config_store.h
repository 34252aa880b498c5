#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::platform {

// The agent's own named string values that outlive the process (the network ID), kept
// where the operating system keeps a service's settings. Names are compared without
// regard to letter case; writing a value that exists under another spelling overwrites
// it under the spelling it already has.
class ConfigStore {
public:
    virtual ~ConfigStore() = default;
    // The value's string, or none when it is missing. A value that cannot be read, or is
    // not a string, is an error.
    virtual Result<std::optional<std::string>> read_string(std::string_view name) const = 0;
    // Writes the value, creating whatever holds it if missing; a crash leaves either the
    // old or the new string.
    virtual Result<void> write_string(std::string_view name, std::string_view value) = 0;
};

// The store the service uses (Linux: the file-backed registry "registry" in the working
// directory, which is the executable's directory).
std::unique_ptr<ConfigStore> open_config_store();

}  // namespace tarnwick::platform
