/*
 * Fixed samples check both encoders, and the standard form is decoded back to its input. Malformed
 * text must make the decoder give a false result.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::crypto {
namespace {

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesTheKnownVectorsInBothAlphabets) {
    struct Case {
        std::vector<unsigned char> input;
        std::string standard;
        std::string url;
    };
    const Case cases[] = {
        {bytes(""), "", ""},
        {bytes("f"), "Zg==", "Zg"},
        {bytes("fo"), "Zm8=", "Zm8"},
        {bytes("foo"), "Zm9v", "Zm9v"},
        {bytes("foob"), "Zm9vYg==", "Zm9vYg"},
        {bytes("fooba"), "Zm9vYmE=", "Zm9vYmE"},
        {bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
        // The two characters where the alphabets differ.
        {{0xFB, 0xFF, 0xBF}, "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.input), c.standard);
        EXPECT_EQ(base64url_encode(c.input), c.url);
        // Empty input encodes to empty text, which the decoder refuses, so it can't make the round
        // trip.
        if (!c.input.empty()) {
            EXPECT_EQ(base64_decode(c.standard), c.input) << c.standard;
        }
    }
}

TEST(Base64, TokenSizedInputMakesFortyThreeCharacters) {
    const std::vector<unsigned char> token(32, 0xFF);
    // The 32 bytes hold 256 one bits. 42 characters take 252 of them, and the last 4 are filled up
    // to 111100, which is 60, or '8'.
    EXPECT_EQ(base64url_encode(token), std::string(42, '_') + "8");
}

TEST(Base64, DecodingRefusesAnythingButStrictPaddedStandardText) {
    // "Zg" and "-_-_" are valid output of the URL encoder, yet this decoder refuses them.
    for (const char* text : {"", "Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "-_-_", "Zm 9v", "Zm=v"}) {
        EXPECT_FALSE(base64_decode(text)) << text;
    }
}

}  // namespace
}  // namespace tarnwick::crypto
