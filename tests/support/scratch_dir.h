#pragma once

#include <filesystem>

namespace tarnwick::test {

// A fresh directory of its own under the test's temporary directory (TMPDIR), named
// after the running test. It goes, with everything in it, when the object does: also
// when the test fails or throws, so that test runs leave nothing behind.
class ScratchDir {
public:
    // Throws std::runtime_error when no directory can be made.
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    operator const std::filesystem::path&() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwick::test
