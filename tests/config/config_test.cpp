#include "config/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/pem.h"
#include "crypto/private_key.h"
#include "crypto_test_support.h"
#include "scratch_dir.h"
#include "platform/linux/file_config_store.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testkeys::read_file;
using testkeys::write_file;

class ConfigTest : public ::testing::Test {
protected:
    test::ScratchDir dir_;
    fs::path key_file_ = dir_ / "key.pem";
    fs::path registry_dir_ = dir_ / "registry";
    fs::path key_dir_ = registry_dir_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Quenfold" / "Tarnwick";

    Result<Config> start() { return Config::create(key_file_, platform::file_config_store(registry_dir_)); }

    static mode_t mode_of(const fs::path& path) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
        return st.st_mode & 07777;
    }

    // The file must hold exactly one PKCS#8 P-256 key, and it must be the configuration's.
    void expect_generated_key(const Config& config) {
        EXPECT_EQ(mode_of(key_file_), 0600u);
        const auto sections = crypto::pem_sections(read_file(key_file_));
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(sections[0].label, "PRIVATE KEY");
        EXPECT_EQ(config.private_key(), (crypto::PrivateKeyDer{crypto::PrivateKeyForm::pkcs8, sections[0].der}));
        auto key = crypto::load_private_key(config.private_key());
        ASSERT_TRUE(key) << key.error();
        char group[64] = {};
        ASSERT_EQ(EVP_PKEY_get_group_name(key->get(), group, sizeof group, nullptr), 1);
        EXPECT_STREQ(group, "prime256v1");
    }
};

TEST_F(ConfigTest, FirstStartCreatesAnOwnerOnlyKeyThatTheNextStartReuses) {
    auto first = start();
    ASSERT_TRUE(first) << first.error();
    expect_generated_key(*first);
    EXPECT_EQ(first->network_id(), std::nullopt);
    const std::string written = read_file(key_file_);

    auto second = start();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->private_key(), first->private_key());
    EXPECT_EQ(read_file(key_file_), written);
}

TEST_F(ConfigTest, KeyFileWithoutAPrivateKeySectionIsReplaced) {
    crypto::EvpPkeyPtr other = testkeys::ec_key();
    const std::string certificate = testkeys::certificate_pem(testkeys::issue(other.get(), "x", nullptr, nullptr).get());
    const std::string cases[] = {
        "garbage\n",
        certificate,
        // A key we cannot use without a passphrase is no key.
        crypto::to_pem("ENCRYPTED PRIVATE KEY", {1, 2, 3}),
        "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
    };
    for (const std::string& contents : cases) {
        write_file(key_file_, contents);
        fs::permissions(key_file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
        auto config = start();
        ASSERT_TRUE(config) << config.error();
        expect_generated_key(*config);
    }
}

TEST_F(ConfigTest, ExistingKeyOfAnyAcceptedFormIsUsedUnchanged) {
    crypto::EvpPkeyPtr rsa = testkeys::rsa_key();
    crypto::EvpPkeyPtr ec = testkeys::ec_key();
    const std::string certificate = testkeys::certificate_pem(testkeys::issue(ec.get(), "x", nullptr, nullptr).get());
    const struct {
        const char* name;
        std::string contents;
        crypto::PrivateKeyForm form;
        EVP_PKEY* key;
    } cases[] = {
        {"pkcs1 rsa", testkeys::traditional_pem(rsa.get()), crypto::PrivateKeyForm::pkcs1, rsa.get()},
        {"sec1 ec", testkeys::traditional_pem(ec.get()), crypto::PrivateKeyForm::sec1, ec.get()},
        {"certificate then pkcs8", certificate + testkeys::pkcs8_pem(ec.get()), crypto::PrivateKeyForm::pkcs8,
         ec.get()},
    };
    for (const auto& c : cases) {
        write_file(key_file_, c.contents);
        // Rights an administrator chose are none of the agent's business.
        fs::permissions(key_file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        auto config = start();
        ASSERT_TRUE(config) << c.name << ": " << config.error();
        EXPECT_EQ(read_file(key_file_), c.contents) << c.name;
        EXPECT_EQ(mode_of(key_file_), 0640u) << c.name;
        EXPECT_EQ(config->private_key().form, c.form) << c.name;
        auto key = crypto::load_private_key(config->private_key());
        ASSERT_TRUE(key) << c.name << ": " << key.error();
        EXPECT_EQ(EVP_PKEY_eq(key->get(), c.key), 1) << c.name;
    }
}

TEST_F(ConfigTest, SymbolicLinkAtTheKeyFileIsNotFollowed) {
    const fs::path victim = dir_ / "victim";
    write_file(victim, "precious");
    fs::create_symlink(victim, key_file_);
    EXPECT_FALSE(start());
    EXPECT_EQ(read_file(victim), "precious");

    fs::remove(key_file_);
    fs::create_symlink(dir_ / "nowhere", key_file_);
    EXPECT_FALSE(start());
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(ConfigTest, NetworkIdWrittenByAnAdministratorIsReadAndThenOverwritten) {
    fs::create_directories(key_dir_);
    write_file(key_dir_ / "NETWORKID.value", "0a1b");

    auto config = start();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->network_id(), "0a1b");

    ASSERT_TRUE(config->set_network_id("c0ffee"));
    EXPECT_EQ(config->network_id(), "c0ffee");
    EXPECT_EQ(read_file(key_dir_ / "NETWORKID.value"), "c0ffee");
    EXPECT_EQ(std::distance(fs::directory_iterator(key_dir_), fs::directory_iterator()), 1);

    auto restarted = start();
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(restarted->network_id(), "c0ffee");
}

TEST_F(ConfigTest, NetworkIdIsCreatedUnderItsWriteSpelling) {
    auto config = start();
    ASSERT_TRUE(config) << config.error();
    ASSERT_TRUE(config->set_network_id("0a1b"));
    EXPECT_EQ(read_file(key_dir_ / "NetworkID.value"), "0a1b");
}

TEST_F(ConfigTest, UnreadableNetworkIdIsAbsentAndAFailedWriteKeepsTheOldOne) {
    fs::create_directories(key_dir_);
    write_file(key_dir_ / "NetworkId.value", "\xFF\xFE");
    auto unreadable = start();
    ASSERT_TRUE(unreadable) << unreadable.error();
    EXPECT_EQ(unreadable->network_id(), std::nullopt);

    write_file(key_dir_ / "NetworkId.value", "old");
    auto config = start();
    ASSERT_TRUE(config) << config.error();
    // A file where the store's directory belongs makes every write fail.
    fs::remove_all(registry_dir_);
    write_file(registry_dir_, "in the way");
    EXPECT_FALSE(config->set_network_id("new"));
    EXPECT_EQ(config->network_id(), "old");
}

}  // namespace
}  // namespace tarnwick
