// What a client's path names inside the home directory.

#include "file_transfer/home_path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct PathCase {
    std::string path;
    // The components, or nothing when the path is refused.
    std::optional<std::vector<std::string>> mapped;
};

TEST(MapHomePath, KeepsEveryPathBelowTheHomeDirectory) {
    using Components = std::vector<std::string>;
    const std::vector<PathCase> cases = {
        {"", Components{}},
        {"/", Components{}},
        {".", Components{}},
        {"/Documents/a.txt", Components{"Documents", "a.txt"}},
        {"Documents\\a.txt", Components{"Documents", "a.txt"}},
        {"Documents//./a.txt/", Components{"Documents", "a.txt"}},
        {"a/../b", Components{"b"}},
        {"a\\..\\..\\a\\b", std::nullopt},
        {"a/b/../../c", Components{"c"}},
        {"a/b/../..", Components{}},
        {"..", std::nullopt},
        {"/../etc/passwd", std::nullopt},
        {"a/../../etc", std::nullopt},
        // Only one leading slash goes: what remains starts at a root.
        {"//etc/passwd", std::nullopt},
        {"\\etc", std::nullopt},
        {"C:\\Windows", std::nullopt},
        {"/c:/Windows", std::nullopt},
        {"d:relative", std::nullopt},
        {"a:b", std::nullopt},
        {"\\\\server\\share\\file", std::nullopt},
        {"//server/share", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        // Names that only look special stay names.
        {"...", Components{"..."}},
        {"notes:v2", Components{"notes:v2"}},
        {"dir/C:", Components{"dir", "C:"}},
    };
    for (const auto& [path, mapped] : cases) {
        auto result = map_home_path(path);
        if (mapped) {
            ASSERT_TRUE(result) << "'" << path << "': " << result.error();
            EXPECT_EQ(*result, *mapped) << "'" << path << "'";
        } else {
            ASSERT_FALSE(result) << "'" << path << "' maps below the home directory";
            EXPECT_EQ(result.error().to_string(), "Permission denied") << "'" << path << "'";
        }
    }
}

}  // namespace
}  // namespace tarnwick
