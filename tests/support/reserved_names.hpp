#pragma once

// Projects at and beside the names a store keeps for itself (store/layout.hpp), for the
// tests of both stores: each must refuse the first kind and take the second alike.

#include <string>
#include <vector>

namespace mirrovane::testing {

struct ProjectName {
    std::string project;
    bool reserved;
};

inline const std::vector<ProjectName> PROJECTS_AT_AND_BESIDE_RESERVED_NAMES = {
    {".idempotency", true},
    {".Idempotency", true},
    {".IDEMPOTENCY", true},
    {".idempotency-2024", true},
    {"." "\xC4\xB1" "dempotency", true},  // a dotless i, which Windows upper-cases to I
    {"users.json", true},
    {"USERS.JSON", true},
    {"users.json.unreadable-1", true},
    {"u" "\xC5\xBF" "ers.json", true},  // a long s
    {".uploads", true},
    {".Uploads", true},
    {"idempotency", false},
    {"_idempotency", false},
    {".idempotenc", false},
    {"users", false},
    {"users.jso", false},
    {"my users.json", false},
    {"uploads", false},
};

}  // namespace mirrovane::testing
