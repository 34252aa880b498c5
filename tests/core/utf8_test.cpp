/*
 * A table of well-formed and broken byte strings goes through utf8_lossy and is compared with the
 * expected text. Each output must also satisfy is_valid_utf8, which ties the two functions
 * together.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick {
namespace {

std::string lossy(std::string_view text) {
    return utf8_lossy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// This is U+FFFD in UTF-8, three bytes long, so a replaced byte makes the output longer than the
// input.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

TEST(Utf8Lossy, KeepsWellFormedTextAndReplacesEachByteThatStartsNoSequence) {
    struct Case {
        std::string_view input;
        std::string expected;
    };
    const std::string r(replacement);
    const Case cases[] = {
        {"", ""},
        {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"Jos\xE9", "Jos" + r},
        {"\xC0\xAF", r + r},                     // overlong: both bytes replaced
        {"\xED\xA0\x80", r + r + r},             // surrogate
        {"\xE2\x82", r + r},                     // cut short at the end
        {"\xE2\x28\xA1", r + "(" + r},           // bad second byte: resumes at it
        {"\xF4\x90\x80\x80x", r + r + r + r + "x"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        const std::string out = lossy(c.input);
        // PrintToString escapes the broken bytes, which keeps a failure message readable.
        EXPECT_EQ(out, c.expected) << ::testing::PrintToString(std::string(c.input));
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

}  // namespace
}  // namespace tarnwick
