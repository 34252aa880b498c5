/*
 * Feeds small os-release files to os_info_from and compares the name and version it returns. Each
 * field falls back to its own default, so a file can supply one and lack the other.
 */
#include "platform/os_info.h"

#include <string>

#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "scratch_dir.h"

namespace tarnwick::platform {
namespace {

struct OsReleaseCase {
    const char* name;
    std::string contents;
    std::string expected_name;
    std::string expected_version;

    // GoogleTest finds this by argument-dependent lookup and prints the short name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const OsReleaseCase& c, std::ostream* os) { *os << c.name; }
};

class OsInfoTest : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsInfoTest, ReadsPrettyNameAndVersionId) {
    const test::ScratchDir dir;
    const auto file = dir / "os-release";
    testkeys::write_file(file, GetParam().contents);
    const OsInfo info = os_info_from(file);
    EXPECT_EQ(info.name, GetParam().expected_name);
    EXPECT_EQ(info.version, GetParam().expected_version);
}

// The less obvious rows: VERSION_IDX must not be taken for VERSION_ID, a carriage return before
// the newline is not part of the value, and an unterminated quote or an empty value gives the
// default just as a missing field does. The case's name becomes part of the test's name, so it may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OsInfoTest,
    ::testing::Values(
        OsReleaseCase{"debian",
                      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                      "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
                      "Debian GNU/Linux 12 (bookworm)", "12"},
        OsReleaseCase{"single_quotes_bare_crlf_comments",
                      "# PRETTY_NAME=commented\r\nPRETTY_NAME='Fedora Linux 39'\r\nVERSION_ID=22.04\r\n", "Fedora Linux 39", "22.04"},
        OsReleaseCase{"escapes_in_double_quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name\\\\\"\n",
                      "A \"quoted\" $name\\", unknown_os_version},
        OsReleaseCase{"missing_fields", "NAME=Thing\nVERSION_IDX=3\n", unknown_os_name, unknown_os_version},
        OsReleaseCase{"unterminated_quote_and_empty", "PRETTY_NAME=\"broken\nVERSION_ID=\n", unknown_os_name,
                      unknown_os_version}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OsInfo, UnreadableFileGivesDefaults) {
    const test::ScratchDir dir;
    // The scratch directory is new and empty, so this path does not exist.
    const OsInfo info = os_info_from(dir / "missing");
    EXPECT_EQ(info.name, unknown_os_name);
    EXPECT_EQ(info.version, unknown_os_version);
}

}  // namespace
}  // namespace tarnwick::platform
