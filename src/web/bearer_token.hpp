#pragma once

// The token a route may require of its requests, sent as "Authorization: Bearer <token>".

#include <string_view>

namespace mirrovane {

// Whether an Authorization header value carries `token` under the Bearer scheme (its name in
// any case). The token is compared in a time that depends only on the length of what was
// sent, never on how much of it matches, so that timing cannot guess it byte by byte. An
// empty token matches nothing.
bool carries_bearer_token(std::string_view authorization, std::string_view token);

}  // namespace mirrovane
