/*
 * Checks UTF-8 validation against a table, and the console user's name against what logind and the
 * account database say on the machine running the tests. The two name tests complement each other:
 * one needs an active session on seat0 and the other needs none, so whichever does not fit the
 * machine skips itself. The second changes DISPLAY for the whole process and puts it back at the
 * end.
 */
#include "platform/console_user.h"

#include <pwd.h>
#include <unistd.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace tarnwick::platform {
namespace {

TEST(IsValidUtf8, AcceptsShortestFormsUpToU10FFFFOnly) {
    // Rows sit on both sides of each limit: ED 9F BF passes and ED A0 80, the next code point,
    // fails; F4 8F BF BF passes and F4 90 80 80 fails.
    const struct {
        // A view made from a plain literal stops at the first NUL, so the row containing one gives
        // its length.
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Jos\xC3\xA9", true},                       // é
        {"\xE2\x82\xAC", true},                      // €
        {"\xED\x9F\xBF", true},                      // U+D7FF, last before the surrogates
        {"\xEE\x80\x80", true},                      // U+E000, first after them
        {"\xF0\x90\x8D\x88", true},                  // U+10348
        {"\xF4\x8F\xBF\xBF", true},                  // U+10FFFF
        {std::string_view("a\0b", 3), true},         // NUL is a character
        {"Jos\xE9", false},                          // the same name in Latin-1
        {"\x80", false},                             // lone continuation byte
        {"\xC3", false},                             // cut short
        {"\xE2\x82", false},
        {"\xC0\xAF", false},                         // overlong '/'
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},                     // surrogate U+D800
        {"\xF4\x90\x80\x80", false},                 // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x28\xA1", false},                     // bad second byte
        {"\xF0\x90\x8D\x28", false},                 // bad fourth byte
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(ConsoleUserName, AgreesWithLogindsActiveSeat0Session) {
    // Asked independently of the implementation: no active session means no user.
    char* session = nullptr;
    uid_t uid = 0;
    const int active = sd_seat_get_active("seat0", &session, &uid);
    // The caller owns the returned string. After a failed call the pointer is still null, which
    // free accepts.
    std::free(session);
    const auto name = console_user_name();
    if (active < 0) GTEST_SKIP() << "no active logind session on seat0";
    const passwd* entry = ::getpwuid(uid);
    ASSERT_NE(entry, nullptr);
    // An account name that is not valid UTF-8 is reported as no user, not passed on as it stands.
    if (is_valid_utf8(entry->pw_name)) {
        EXPECT_EQ(name, std::string(entry->pw_name));
    } else {
        EXPECT_EQ(name, std::nullopt);
    }
}

TEST(ConsoleUserName, WithoutASessionIsTheServiceAccountWhenTheServiceHasADisplay) {
    char* session = nullptr;
    const int active = sd_seat_get_active("seat0", &session, nullptr);
    std::free(session);
    if (active >= 0) GTEST_SKIP() << "a logind session is active on seat0";

    const char* saved = std::getenv("DISPLAY");
    // Copied, because the pointer from getenv may no longer be valid once setenv has run.
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    const std::string account = ::getpwuid(::geteuid())->pw_name;
    struct Case {
        std::optional<std::string> display;
        std::optional<std::string> expected;
    };
    // A DISPLAY that is set but empty counts the same as an unset one.
    for (const auto& c : {Case{":7", account}, Case{"", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
        if (c.display) {
            ::setenv("DISPLAY", c.display->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        // EXPECT and not ASSERT, so that a mismatch does not return before DISPLAY is restored.
        EXPECT_EQ(console_user_name(), c.expected) << "DISPLAY " << c.display.value_or("unset");
    }
    if (restore) {
        ::setenv("DISPLAY", restore->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace
}  // namespace tarnwick::platform
