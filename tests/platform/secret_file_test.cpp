/*
 * Checks on real files in a scratch directory that a written secret ends up with mode 0600 and
 * exactly the new bytes, and that neither writing nor reading goes through a symbolic link. Each
 * test sets up its own files, calls the function and then looks at the result on disk, not just at
 * the returned status.
 */
#include "platform/secret_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "scratch_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using testkeys::read_file;
using testkeys::write_file;

// lstat reports on a link itself rather than on its target. The mask 07777 keeps the set-id and
// sticky bits, so a stray one also fails the comparison with 0600.
mode_t mode_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    return st.st_mode & 07777;
}

TEST(WriteOwnerOnlyFile, CreatesOrNarrowsToOwnerOnly) {
    const test::ScratchDir dir;
    // A permissive umask shows that the rights come from the writer, not the environment.
    const mode_t saved = ::umask(0);
    ASSERT_TRUE(write_owner_only_file(dir / "new.pem", "secret"));
    // Longer than "secret", so a write that did not truncate would leave a tail behind.
    write_file(dir / "old.pem", "an older and longer content");
    fs::permissions(dir / "old.pem", fs::perms::all);
    ASSERT_TRUE(write_owner_only_file(dir / "old.pem", "secret"));
    ::umask(saved);

    for (const char* name : {"new.pem", "old.pem"}) {
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
        EXPECT_EQ(read_file(dir / name), "secret") << name;
    }
}

TEST(WriteOwnerOnlyFile, RefusesASymbolicLink) {
    const test::ScratchDir dir;
    write_file(dir / "victim", "precious");
    fs::create_symlink(dir / "victim", dir / "linked.pem");
    // An open that creates files and follows links would make "nowhere" here.
    fs::create_symlink(dir / "nowhere", dir / "dangling.pem");

    EXPECT_FALSE(write_owner_only_file(dir / "linked.pem", "secret"));
    EXPECT_FALSE(write_owner_only_file(dir / "dangling.pem", "secret"));
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(ReadRegularFile, ReadsOnlyRegularFiles) {
    const test::ScratchDir dir;
    // The explicit length keeps the NUL; without it the string would end after "a".
    write_file(dir / "plain", std::string("a\0b", 3));
    fs::create_symlink(dir / "plain", dir / "link");
    fs::create_directory(dir / "directory");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    auto plain = read_regular_file(dir / "plain");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, std::string("a\0b", 3));
    // A FIFO without a writer would block a plain open() forever.
    for (const char* name : {"link", "directory", "fifo", "missing"}) {
        EXPECT_FALSE(read_regular_file(dir / name)) << name;
    }
}

}  // namespace
}  // namespace tarnwick::platform
