#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/private_key.h"
#include "platform/config_store.h"

namespace tarnwick {

// The agent's persistent identity: its long-term private key and the network ID the
// management system assigned. Not synchronised; the service shares it behind a
// reader-writer lock.
class Config {
public:
    // The identity key file, relative to the working directory (the executable's directory).
    static constexpr std::string_view default_key_file = "key.pem";
    // The store's names ignore letter case, so both spellings address one value; a value
    // the agent creates carries the second.
    static constexpr std::string_view network_id_read_name = "NetworkId";
    static constexpr std::string_view network_id_write_name = "NetworkID";

    // Loads the key from `key_file`, or, when that yields no private-key section,
    // generates a P-256 key and writes it there, owner-only. Reads the network ID
    // from `store`; a missing or unreadable value leaves it absent.
    static Result<Config> create(std::filesystem::path key_file, std::unique_ptr<platform::ConfigStore> store);

    // The production files: "key.pem" and the platform's configuration store.
    static Result<Config> create();

    const crypto::PrivateKeyDer& private_key() const { return private_key_; }
    const std::optional<std::string>& network_id() const { return network_id_; }

    // Stores `id` in the configuration store; the value seen by network_id() changes only
    // after the write succeeded.
    Result<void> set_network_id(std::string id);

private:
    Config(crypto::PrivateKeyDer private_key, std::optional<std::string> network_id,
           std::unique_ptr<platform::ConfigStore> store)
        : private_key_(std::move(private_key)), network_id_(std::move(network_id)), store_(std::move(store)) {}

    crypto::PrivateKeyDer private_key_;
    std::optional<std::string> network_id_;
    std::unique_ptr<platform::ConfigStore> store_;
};

}  // namespace tarnwick
