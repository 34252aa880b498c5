/*
 * Exercises a registry kept as files: a directory for the hive, one for each part of the key, and
 * a file ending in ".value" for each value. Every test gets a store inside its own scratch
 * directory and looks at it from two sides, through read_string and write_string and directly on
 * disk. Reads tell three outcomes apart: a string, an absent value and a failure. The later tests
 * check that neither odd names nor symbolic links lead a write out of the store.
 */
#include "platform/linux/registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "scratch_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::Optional;
using testkeys::read_file;
using testkeys::write_file;

constexpr auto test_hive = RegistryHive::local_machine;
constexpr std::string_view test_key_path = "SOFTWARE\\Quenfold\\Tarnwick";

class RegistryTest : public ::testing::Test {
protected:
    // The members below build on one another in this order: the scratch directory, the store's
    // root in it, then the key's directory and the store.
    test::ScratchDir base_;
    // Nothing creates this directory up front, so a test begins without a store on disk.
    fs::path root_ = base_ / "registry";
    fs::path key_dir_ = root_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Quenfold" / "Tarnwick";
    RegistryStore store_{root_};

    // Every entry below `dir`, relative to it.
    static std::set<std::string> tree(const fs::path& dir) {
        std::set<std::string> names;
        // The iterator lists a link to a directory but does not descend into it, so entries behind
        // a link do not appear.
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            names.insert(fs::relative(entry.path(), dir).string());
        }
        return names;
    }
};

TEST_F(RegistryTest, MissingStoreKeyOrValueReadsAsAbsent) {
    // The outer Optional requires the read itself to succeed and the inner one is empty: absent is
    // not an error.
    EXPECT_THAT(store_.read_string(test_hive, test_key_path, "NetworkId"), Optional(std::optional<std::string>()));
    // Each write takes away one reason for the absence: first the store is missing, then only the
    // key, and in the end only the value.
    ASSERT_TRUE(store_.write_string(test_hive, "SOFTWARE\\Other", "NetworkId", "x"));
    EXPECT_THAT(store_.read_string(test_hive, test_key_path, "NetworkId"), Optional(std::optional<std::string>()));
    ASSERT_TRUE(store_.write_string(test_hive, test_key_path, "Other", "x"));
    EXPECT_THAT(store_.read_string(test_hive, test_key_path, "NetworkId"), Optional(std::optional<std::string>()));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheSpellingTheyWereCreatedWith) {
    ASSERT_TRUE(store_.write_string(test_hive, "software\\QUENFOLD\\tarnwick", "NETWORKID", "first"));
    EXPECT_THAT(store_.read_string(test_hive, test_key_path, "NetworkId"), Optional(Optional(std::string("first"))));

    ASSERT_TRUE(store_.write_string(test_hive, test_key_path, "NetworkID", "second"));
    EXPECT_THAT(store_.read_string(test_hive, test_key_path, "networkid"), Optional(Optional(std::string("second"))));
    // The second write used another spelling but reached the same file: there is still a single
    // value, and the directories and the file keep the case of the first write.
    EXPECT_EQ(tree(root_), (std::set<std::string>{"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE/software",
                                                  "HKEY_LOCAL_MACHINE/software/QUENFOLD",
                                                  "HKEY_LOCAL_MACHINE/software/QUENFOLD/tarnwick",
                                                  "HKEY_LOCAL_MACHINE/software/QUENFOLD/tarnwick/NETWORKID.value"}));
}

TEST_F(RegistryTest, ValueWrittenByHandInTheDocumentedLayoutIsRead) {
    fs::create_directories(key_dir_);
    // The file holds the string's bytes and nothing else, and its name is matched without regard
    // to case.
    write_file(key_dir_ / "NETWORKID.value", "0a1b");
    EXPECT_THAT(store_.read_string(test_hive, test_key_path, "NetworkId"), Optional(Optional(std::string("0a1b"))));
}

TEST_F(RegistryTest, ReplacesAValueWholeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(store_.write_string(test_hive, test_key_path, "NetworkID", "a much longer first value"));
    const fs::path value = key_dir_ / "NetworkID.value";
    // A second name for the old file shows whether it was rewritten in place (a crash
    // could then leave half a value) or replaced by a new file.
    fs::create_hard_link(value, base_ / "old");

    // Shorter than the first value, so a write over the old bytes without truncation would leave a
    // visible tail.
    ASSERT_TRUE(store_.write_string(test_hive, test_key_path, "NetworkID", "short"));

    EXPECT_EQ(read_file(value), "short");
    EXPECT_EQ(read_file(base_ / "old"), "a much longer first value");
    // The key's directory holds this one file again, so whatever was written on the way has been
    // renamed or removed.
    EXPECT_EQ(tree(key_dir_), std::set<std::string>{"NetworkID.value"});
}

TEST_F(RegistryTest, NamesThatLookLikePathsStayInsideTheStore) {
    // Slashes and dots are accepted as part of a name, not refused: every row has to be written
    // and then read back under the same name.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"..\\..\\escaped", "v"}, {"a/../../../escaped", "v"}, {"/tmp", "v"}, {"..", ".."},
        {"a\\.", "../../../../escaped"}, {"k", "/etc/passwd"}, {"k", "."}, {"k", "x.value"},
        {"k\xC3\xA9", "v\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_.write_string(test_hive, c.key, c.value, c.value)) << c.key << " / " << c.value;
        EXPECT_THAT(store_.read_string(test_hive, c.key, c.value), Optional(Optional(std::string(c.value))))
            << c.key << " / " << c.value;
    }
    EXPECT_EQ(tree(base_).count("escaped"), 0u);
    // Lists the whole scratch directory, not just the store, so a file that climbed out of
    // "registry" into its parent would show up here.
    for (const std::string& entry : tree(base_)) EXPECT_TRUE(entry.starts_with("registry")) << entry;
    // "x.value" must not collide with the value named "x".
    EXPECT_THAT(store_.read_string(test_hive, "k", "x"), Optional(std::optional<std::string>()));
}

TEST_F(RegistryTest, RefusesMalformedNamesAndValuesThatAreNotStrings) {
    // An empty key and a leading, trailing or doubled backslash all leave an empty part in the
    // key. The other rows have an empty value name, a NUL inside the value, which needs the
    // explicit length 3 to get into the view, and a value that is not UTF-8.
    const struct {
        const char* key;
        std::string_view value_name;
        std::string_view value;
    } cases[] = {
        {"", "v", "x"},       {"\\a", "v", "x"},  {"a\\", "v", "x"},
        {"a\\\\b", "v", "x"}, {"a", "", "x"},     {"a", "v", std::string_view("x\0y", 3)},
        {"a", "v", "\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(store_.write_string(test_hive, c.key, c.value_name, c.value)) << c.key << " / " << c.value_name;
    }
    fs::create_directories(key_dir_);
    // Written directly, as write_string would refuse these bytes. Reading them must fail and not
    // report the value as absent.
    write_file(key_dir_ / "Binary.value", "\xC0\xAF");
    EXPECT_FALSE(store_.read_string(test_hive, test_key_path, "Binary"));
}

TEST_F(RegistryTest, SymbolicLinksInsideTheStoreAreNotFollowed) {
    // Beside the store's root and not in it, so a change here means that a link was followed.
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    write_file(outside / "victim", "precious");

    fs::create_directories(key_dir_);
    fs::create_symlink(outside / "victim", key_dir_ / "NetworkID.value");
    EXPECT_THAT(store_.read_string(test_hive, test_key_path, "NetworkId"), Optional(std::optional<std::string>()));
    // A link in the place of a value is replaced by a regular file, and the file it pointed to
    // keeps its content.
    ASSERT_TRUE(store_.write_string(test_hive, test_key_path, "NetworkID", "new"));
    EXPECT_EQ(read_file(outside / "victim"), "precious");
    EXPECT_EQ(read_file(key_dir_ / "NetworkID.value"), "new");
    EXPECT_FALSE(fs::is_symlink(key_dir_ / "NetworkID.value"));

    fs::create_directories(root_ / "HKEY_LOCAL_MACHINE");
    fs::create_directory_symlink(outside, root_ / "HKEY_LOCAL_MACHINE" / "Linked");
    EXPECT_THAT(store_.read_string(test_hive, "Linked", "victim"), Optional(std::optional<std::string>()));
    // A link in the place of a key makes the write fail, whereas a linked value was replaced:
    // going through it would create the file in the outside directory.
    EXPECT_FALSE(store_.write_string(test_hive, "Linked", "planted", "x"));
    EXPECT_EQ(tree(outside), std::set<std::string>{"victim"});
}

}  // namespace
}  // namespace tarnwick::platform
