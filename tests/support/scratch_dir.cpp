/*
 * Makes a directory named after the running test plus a random suffix, retrying while names
 * collide, and removes the whole tree on destruction. The path is stored only once the directory
 * exists with its final permissions, and any other outcome throws.
 */
#include "scratch_dir.h"

#include <random>
#include <string_view>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace tarnwick::test {

ScratchDir::ScratchDir() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, and the plain name "test" serves.
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "test";
    for (char& c : name) {
        // A slash would read as a path separator: "Sizes/Copy.Works/0" becomes
        // "Sizes_Copy.Works_0".
        if (c == '/') c = '_';  // parameterised tests
    }
    // As mkdtemp does, portably: a random suffix, a fresh directory only its owner can
    // enter, another suffix when the name is taken.
    const auto parent = std::filesystem::path(::testing::TempDir());
    std::random_device seed;
    std::mt19937_64 random(seed());
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix(6, ' ');
        for (char& c : suffix) c = letters[random() % letters.size()];
        auto candidate = parent / ("tarnwick-" + name + "-" + suffix);
        std::error_code ec;
        // False without an error means the directory already exists, so the loop tries another
        // suffix. A real error would recur with each name and throws at once.
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
            if (ec) throw std::runtime_error("cannot restrict the scratch directory " + candidate.string());
            path_ = std::move(candidate);
            return;
        }
        if (ec) throw std::runtime_error("cannot make a scratch directory in " + parent.string() + ": " + ec.message());
    }
    throw std::runtime_error("cannot make a scratch directory in " + parent.string() + ": every name taken");
}

ScratchDir::~ScratchDir() {
    // The overload with an error code reports failures there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarnwick::test
