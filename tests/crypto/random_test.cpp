#include "crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tarnwick::crypto {
namespace {

TEST(FillRandom, FillsTheWholeBufferWithFreshBytesEachTime) {
    // Poisoned with a pattern that a fill leaving any 16-byte stretch alone would keep.
    std::vector<std::uint8_t> first(4096, 0xA5);
    std::vector<std::uint8_t> second(4096, 0xA5);
    ASSERT_TRUE(fill_random(first));
    ASSERT_TRUE(fill_random(second));
    EXPECT_NE(first, second);
    const std::array<std::uint8_t, 16> pattern = [] {
        std::array<std::uint8_t, 16> p{};
        p.fill(0xA5);
        return p;
    }();
    for (const auto* buffer : {&first, &second}) {
        EXPECT_EQ(std::search(buffer->begin(), buffer->end(), pattern.begin(), pattern.end()), buffer->end());
    }
}

TEST(FillRandom, AnEmptyBufferSucceeds) { EXPECT_TRUE(fill_random({})); }

}  // namespace
}  // namespace tarnwick::crypto
