/*
 * Checks that replace_file puts the whole new content in place with the mode its access asks for,
 * or else fails and leaves the old content alone. The tests work on real files in a temporary
 * directory and list that directory afterwards, so a leftover temporary file fails them. Two
 * helpers change state of the whole process, the umask and the file size limit, and restore it
 * when their scope ends.
 */
#include "platform/replace_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using fs::perms;

// A fresh directory that is removed with everything in it, also when a test fails.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so it needs a string that it
        // may modify.
        std::string pattern = (fs::path(::testing::TempDir()) / "replace-file-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the process.
        fs::remove_all(path_, ec);
    }
    // Two copies would both remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    // Every entry, temporary ones included.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, and the tests compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

std::string read(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so the callers compare with text that
    // is not empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write(const fs::path& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    // lstat describes the path itself, so a link left in place would show its own mode and not
    // that of its destination.
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
}

// Restores the umask on scope exit.
struct Umask {
    // umask returns the mask it replaces, so a single call both sets the new one and saves the
    // old.
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
};

TEST(ReplaceFile, CreatesOrReplacesWithExactlyTheModeOfItsAccess) {
    const TempDir dir;
    write(dir / "old", "an older and longer content");
    // Mode 0777 differs from the expected 0644, so a mode carried over from the old file would be
    // noticed.
    fs::permissions(dir / "old", perms::all);
    // Under this mask a file created with 0644 would end up as 0600, so the second row passes only
    // if the mode is set regardless of it.
    const Umask umask(0077);  // the mode comes from the caller, not from the umask
    const struct {
        const char* name;
        FileAccess access;
        mode_t mode;
    } cases[] = {{"new", FileAccess::service_only, 0600}, {"old", FileAccess::public_read, 0644}};
    for (const auto& [name, access, mode] : cases) {
        ASSERT_TRUE(replace_file(dir / name, "fresh", access)) << name;
        EXPECT_EQ(read(dir / name), "fresh") << name;
        EXPECT_EQ(mode_of(dir / name), mode) << name;
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new", "old"}));
}

TEST(ReplaceFile, ReplacesASymbolicLinkItselfAndLeavesItsDestinationAlone) {
    const TempDir dir;
    write(dir / "victim", "precious");
    fs::create_symlink(dir / "victim", dir / "linked");
    // Following this link would create "nowhere", which the final list of entries does not allow.
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    for (const char* name : {"linked", "dangling"}) {
        ASSERT_TRUE(replace_file(dir / name, "fresh", FileAccess::service_only)) << name;
        EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
        EXPECT_EQ(read(dir / name), "fresh") << name;
    }
    EXPECT_EQ(read(dir / "victim"), "precious");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling", "linked", "victim"}));
}

// Makes every write past `bytes` fail with EFBIG instead of killing the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
        // Ignored before the limit is lowered, because by default the signal ends the process. The
        // destructor goes the other way round and lifts the limit first.
        saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_limit_;
        // Only the soft limit is lowered. With the hard limit untouched, the old value can be
        // restored without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
        ::signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_limit_{};
    sighandler_t saved_handler_{};
};

TEST(ReplaceFile, AFailureLeavesTheOldContentAndNoTemporaryFile) {
    const TempDir dir;
    write(dir / "target", "old");
    // A non-empty directory, which a rename cannot replace with a file, so the failure comes only
    // after the temporary file has been written.
    fs::create_directory(dir / "occupied");
    write(dir / "occupied" / "inside", "kept");
    {
        // The content is 27 bytes against a limit of 4. The inner block lifts the limit again, so
        // that the next two calls fail for their own reasons.
        const FileSizeLimit limit(4);  // the write itself fails
        EXPECT_FALSE(replace_file(dir / "target", "much longer than four bytes", FileAccess::service_only));
    }
    // The rename fails: a directory is in the way.
    EXPECT_FALSE(replace_file(dir / "occupied", "new", FileAccess::service_only));
    // Nowhere to write the temporary file.
    EXPECT_FALSE(replace_file(dir / "missing" / "target", "new", FileAccess::service_only));

    EXPECT_EQ(read(dir / "target"), "old");
    EXPECT_EQ(read(dir / "occupied" / "inside"), "kept");
    // No temporary file is left from the three failures, and "missing" was not created along the
    // way.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"occupied", "target"}));
}

}  // namespace
}  // namespace tarnwick::platform
