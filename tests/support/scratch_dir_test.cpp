/*
 * Checks a scratch directory's whole life in one test: distinct, well named, empty and closed to
 * others at first, then gone with its contents once the scope ends.
 */
#include "scratch_dir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirTest, IsAPrivateDirectoryOfItsOwnThatGoesWithEverythingInIt) {
    // Outlives the inner scope, so the path can still be checked after the directory's object is
    // destroyed.
    fs::path gone;
    {
        const ScratchDir dir;
        const ScratchDir other;
        gone = dir.path();
        EXPECT_NE(dir.path(), other.path());
        // Compares the directories themselves, as the two paths may be spelled differently.
        EXPECT_TRUE(fs::equivalent(dir.path().parent_path(), ::testing::TempDir()));
        EXPECT_TRUE(dir.path().filename().string().starts_with(
            "tarnwick-ScratchDirTest.IsAPrivateDirectoryOfItsOwnThatGoesWithEverythingInIt-"));
        ASSERT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(fs::is_empty(dir));
        EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

        fs::create_directories(dir / "nested" / "deeper");
        std::ofstream(dir / "nested" / "deeper" / "file") << "contents";
        // Removal has to cope with a link as well as nested directories.
        fs::create_symlink(dir / "nested", dir / "link");
    }
    EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace tarnwick::test
