/*
 * Looks up a request's upload fields by scanning them in order, ignoring the ASCII case of names.
 */
#include "web/route.hpp"

#include <algorithm>

namespace mirrovane {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

std::optional<std::string> field_of(const Request& request, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& [field, line] : request.upload_fields) {
        if (!same_name(field, name)) continue;
        if (value) value->append(", ").append(line);
        else value = line;
    }
    // Still nothing when no line matched, whereas a field sent with an empty value gives an empty
    // string.
    return value;
}

}  // namespace mirrovane
