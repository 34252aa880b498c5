/*
 * Builds the agent's identity at start-up and records a network ID later. create() takes the key
 * from its file or has a new one written there, then adds the network ID the store holds, so both
 * are settled before a Config exists. Failing to make or write a key ends create(); a missing
 * network ID does not.
 */
#include "config/config.h"

#include <utility>

#include "core/try.h"
#include "crypto/key_generation.h"
#include "crypto/pem.h"
#include "platform/secret_file.h"

namespace tarnwick {
namespace {

std::optional<crypto::PrivateKeyDer> read_existing_key(const std::filesystem::path& key_file) {
    auto text = platform::read_regular_file(key_file);
    if (!text) return std::nullopt;
    return crypto::first_private_key(*text);
}

// Replaces whatever `key_file` held with a new P-256 key and returns the key as the
// file now holds it.
Result<crypto::PrivateKeyDer> create_key(const std::filesystem::path& key_file) {
    TARNWICK_TRY(key, crypto::generate_p256_key());
    TARNWICK_TRY(pem, crypto::private_key_pem(key.get()));
    // Reached only once the key and its PEM exist, so a failed generation leaves the old file
    // content alone.
    TARNWICK_CHECK(platform::write_owner_only_file(key_file, pem));
    // Parsed back from the PEM just written, so the first run gets the key in the form later runs
    // load.
    auto written = crypto::first_private_key(pem);
    if (!written) return fail("No private key found in the generated PEM");
    return std::move(*written);
}

}  // namespace

Result<Config> Config::create(std::filesystem::path key_file, std::unique_ptr<platform::ConfigStore> store) {
    auto private_key = read_existing_key(key_file);
    if (!private_key) {
        TARNWICK_TRY(created, create_key(key_file));
        private_key = std::move(created);
    }
    std::optional<std::string> network_id;
    if (auto stored = store->read_string(network_id_read_name)) {
        network_id = std::move(*stored);
    }
    return Config(std::move(*private_key), std::move(network_id), std::move(store));
}

Result<Config> Config::create() {
    return create(std::filesystem::path(default_key_file), platform::open_config_store());
}

Result<void> Config::set_network_id(std::string id) {
    TARNWICK_CHECK(store_->write_string(network_id_write_name, id));
    network_id_ = std::move(id);
    return {};
}

}  // namespace tarnwick
