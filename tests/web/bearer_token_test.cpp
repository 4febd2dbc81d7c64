/*
 * Pins down which Authorization values carries_bearer_token accepts for a given token: the scheme
 * in any letter case, one or more spaces, then exactly the token. A table of headers runs against
 * one 16-character token, and a second test takes the token itself to be empty.
 */
#include "web/bearer_token.hpp"

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

TEST(CarriesBearerToken, MatchesOnlyTheWholeTokenUnderTheBearerScheme) {
    const std::string_view token = "0123456789abcdef";
    const struct {
        const char* authorization;
        bool carries;
    } cases[] = {
        {"Bearer 0123456789abcdef", true},
        {"bearer 0123456789abcdef", true},
        {"BEARER   0123456789abcdef", true},
        {"", false},
        {"Bearer", false},
        {"Bearer ", false},
        {"0123456789abcdef", false},
        {"Basic 0123456789abcdef", false},
        {"Bearer0123456789abcdef", false},
        {"Bearer 0123456789abcdeF", false},   // last byte differs
        {"Bearer X123456789abcdef", false},   // first byte differs
        {"Bearer 0123456789abcde", false},    // a prefix
        {"Bearer 0123456789abcdef0", false},  // the token and more
        {"Bearer 0123456789abcdef0123456789abcdef", false},  // the token twice
        {"Bearer 01234567", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization);
        EXPECT_EQ(carries_bearer_token(c.authorization, token), c.carries);
    }
}

// With an empty token, "Bearer " offers credentials that are just as empty, so comparing the two
// strings alone would call them equal.
TEST(CarriesBearerToken, AnEmptyTokenMatchesNothing) {
    EXPECT_FALSE(carries_bearer_token("Bearer ", ""));
    EXPECT_FALSE(carries_bearer_token("Bearer x", ""));
}

}  // namespace
}  // namespace mirrovane::testing
