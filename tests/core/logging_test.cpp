#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "scratch_dir.h"

namespace tarnwick {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A flood of records keeps the log within its files and limit, and what is kept is the
// newest records, each whole, in order, with none missing in between.
TEST(LogFile, RotatesAtItsLimitKeepingWholeRecordsInOrder) {
    test::ScratchDir scratch;
    const auto file = scratch / "agent.log";
    constexpr std::uint64_t max_bytes = 300;
    ASSERT_TRUE(logging::install_file_logger(file, {.max_bytes = max_bytes, .kept_files = 2}));

    constexpr int records = 200;
    for (int i = 0; i < records; ++i) logging::logger("tarnwick::test")->info("record {:03}", i);

    auto numbered = [&](int n) { return std::filesystem::path(file.string() + "." + std::to_string(n)); };
    EXPECT_FALSE(std::filesystem::exists(numbered(3)));
    const std::regex format(R"(\d\d:\d\d:\d\d \[INFO\] record (\d{3}))");
    std::vector<int> kept;
    for (const auto& path : {numbered(2), numbered(1), file}) {
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_LE(std::filesystem::file_size(path), max_bytes) << path;
        for (const auto& line : lines_of(path)) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, format)) << line;
            kept.push_back(std::stoi(match[1]));
        }
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), records - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1) << "at " << i;
    // Three files of at most 300 bytes, each record 25 bytes: the last 36 fit, the rest went.
    EXPECT_GE(kept.size(), 24u);
    EXPECT_LE(kept.size(), 36u);
}

// A record goes to the file it was written to; nothing is rotated below the limit.
TEST(LogFile, StaysOneFileBelowItsLimit) {
    test::ScratchDir scratch;
    const auto file = scratch / "agent.log";
    ASSERT_TRUE(logging::install_file_logger(file));
    for (int i = 0; i < 100; ++i) logging::logger("tarnwick::test")->info("record {:03}", i);
    EXPECT_EQ(lines_of(file).size(), 100u);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".1"));
}

}  // namespace
}  // namespace tarnwick
