#include "web/bearer_token.hpp"

#include <cstddef>

#include "text/text.hpp"

namespace mirrovane {

namespace {

// Every byte sent is compared, against the secret repeated where the two lengths differ, and
// the differences are gathered without a branch: no early exit on the first that differs.
bool same_secret(std::string_view given, std::string_view secret) {
    if (secret.empty()) return false;
    // Volatile, so that the compiler cannot turn the loop back into one that stops early.
    volatile unsigned difference = given.size() == secret.size() ? 0u : 1u;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference = difference | (static_cast<unsigned char>(given[i]) ^
                                   static_cast<unsigned char>(secret[i % secret.size()]));
    return difference == 0;
}

}  // namespace

bool carries_bearer_token(std::string_view authorization, std::string_view token) {
    constexpr std::string_view SCHEME = "bearer ";
    if (authorization.size() < SCHEME.size() || ascii_lower(authorization.substr(0, SCHEME.size())) != SCHEME)
        return false;
    return same_secret(trim_ascii(authorization.substr(SCHEME.size()), " "), token);
}

}  // namespace mirrovane
