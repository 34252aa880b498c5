/*
 * Adapts the file-backed registry to the ConfigStore interface. Reads and writes go to the single
 * key config_key_path under local_machine, so callers pass value names only. The two factories
 * differ just in the root: one takes it from the caller, the other from RegistryStore::system().
 */
#include "platform/linux/file_config_store.h"

#include <utility>

#include "platform/linux/registry.h"

namespace tarnwick::platform {
namespace {

class FileConfigStore final : public ConfigStore {
public:
    explicit FileConfigStore(RegistryStore registry) : registry_(std::move(registry)) {}

    Result<std::optional<std::string>> read_string(std::string_view name) const override {
        return registry_.read_string(RegistryHive::local_machine, config_key_path, name);
    }

    Result<void> write_string(std::string_view name, std::string_view value) override {
        return registry_.write_string(RegistryHive::local_machine, config_key_path, name, value);
    }

private:
    RegistryStore registry_;
};

}  // namespace

std::unique_ptr<ConfigStore> file_config_store(std::filesystem::path root) {
    return std::make_unique<FileConfigStore>(RegistryStore(std::move(root)));
}

std::unique_ptr<ConfigStore> open_config_store() { return std::make_unique<FileConfigStore>(RegistryStore::system()); }

}  // namespace tarnwick::platform
