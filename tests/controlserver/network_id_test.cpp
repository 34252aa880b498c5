/*
 * Runs extract_network_id over a table of common names and checks both outcomes of its result. An
 * accepted name yields the text before the suffix as a view into the caller's string, and a
 * refused one yields an error.
 */
#include "controlserver/network_id.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// "0a1b.tarnwick" gives "0a1b", in the case it was written. "0a1b.tarnwick.tarnwick" is refused,
// since without one suffix it still holds a dot.
TEST(ExtractNetworkId, TakesTheHexPrefixOfATarnwickCommonName) {
    struct Case {
        std::string_view common_name;
        std::optional<std::string_view> network_id;  // nullopt: refused
    };
    const Case cases[] = {
        {"0123abcdEF.tarnwick", "0123abcdEF"},
        {"0a1b.tarnwick", "0a1b"},
        {".tarnwick", std::nullopt},
        {"0123-abcd.tarnwick", std::nullopt},
        {"0123abcd.other", std::nullopt},
        {"0A1B.TARNWICK", std::nullopt},
        {"0a1g.tarnwick", std::nullopt},
        {"0a1b.tarnwick.tarnwick", std::nullopt},
        {"0a1b tarnwick", std::nullopt},
        {"tarnwick", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.common_name);
        const auto result = extract_network_id(c.common_name);
        if (c.network_id) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.network_id);
            // A view into the common name, not a copy.
            EXPECT_EQ(result->data(), c.common_name.data());
        } else {
            ASSERT_FALSE(result) << "yielded " << *result;
            // Even a wrong suffix or an empty name must give this exact message.
            EXPECT_EQ(result.error().to_string(), "prefix contains non-hex characters");
        }
    }
}

}  // namespace
}  // namespace tarnwick
