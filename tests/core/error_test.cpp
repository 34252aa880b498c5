/*
 * These tests build chains of error messages and pass them through Result. Each context call puts
 * a new message in front of the chain, with_context does the same for a failed Result, and the
 * macros hand a failure to the caller as it stands. The small digit functions exist to give the
 * macros something that can fail.
 */
#include "core/error.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/try.h"

namespace tarnwick {
namespace {

TEST(Error, ContextChainFormatsOuterToRoot) {
    const Error error = Error("root").context("inner").context("outer");

    EXPECT_EQ(error.to_string(), "outer: inner: root");
    EXPECT_EQ(error.message(), "outer");
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->message(), "inner");
    EXPECT_EQ(error.root().message(), "root");
    EXPECT_EQ(error.root().cause(), nullptr);

    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), "outer: inner: root");
}

// Both wrappers start from the same base, so a context call that altered shared state would show
// up as "second: first: root" or as a changed base.
TEST(Error, WrappingACopyLeavesTheOriginalAlone) {
    const Error base("root");
    const Error first = base.context("first");
    const Error second = base.context("second");

    EXPECT_EQ(base.to_string(), "root");
    EXPECT_EQ(base.root().message(), "root");
    EXPECT_EQ(first.to_string(), "first: root");
    EXPECT_EQ(second.to_string(), "second: root");
}

TEST(Error, WithContextWrapsFailuresAndPassesValuesThrough) {
    // A unique_ptr can't be copied, so this also requires with_context to move the value through.
    Result<std::unique_ptr<int>> ok = with_context(Result<std::unique_ptr<int>>(std::make_unique<int>(42)), "unused");
    ASSERT_TRUE(ok.has_value());
    ASSERT_NE(*ok, nullptr);
    EXPECT_EQ(**ok, 42);

    Result<int> failed = with_context(Result<int>(fail("disk full")), "saving settings");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "saving settings: disk full");
    EXPECT_EQ(failed.error().root().message(), "disk full");
}

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
    return c - '0';
}

Result<void> check_even(int n) {
    if (n % 2 != 0) return fail("odd");
    return {};
}

// The order decides which error is seen: 'x','y' stops at the high digit, and evenness is checked
// only once both have parsed. With '4','2' the result is 4 * 10 + 2 = 42.
Result<int> two_digits(char high, char low) {
    TARNWICK_TRY(h, parse_digit(high));
    TARNWICK_TRY(l, parse_digit(low));
    TARNWICK_CHECK(check_even(l));
    return h * 10 + l;
}

TEST(Try, BindsValuesAndReturnsTheFirstErrorUnchanged) {
    EXPECT_EQ(two_digits('4', '2'), Result<int>(42));
    EXPECT_EQ(two_digits('x', 'y').error().to_string(), "not a digit: x");
    EXPECT_EQ(two_digits('4', 'y').error().to_string(), "not a digit: y");
    EXPECT_EQ(two_digits('4', '3').error().to_string(), "odd");
}

}  // namespace
}  // namespace tarnwick
