#pragma once

#include <functional>
#include <istream>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirrovane {

// One device in users.json, keyed by its device id.
struct UserEntry {
    std::string device_id;
    std::string username;
    std::string device_label;
};

// The entries of the users.json read from `in`, in their order and as stored (not trimmed,
// repeats kept), or nothing when it is not a registry: not JSON, not an object, a byte-order
// mark, or a "users" that is not an array. The older form {"users": ["id", ...]} gives
// entries with empty names and labels. Reads to the end; never throws for the content.
std::optional<std::list<UserEntry>> read_users_file(std::istream& in);

// Hands the text of users.json for the entries (already normalised) to `put`, one piece at a
// time, so that a large registry is never held as one text.
void write_users_file(const std::list<UserEntry>& entries, const std::function<void(std::string_view)>& put);

// The exact bytes save_users writes for the entries (already normalised).
std::string users_file_text(const std::vector<UserEntry>& entries);

// Extends `text`, the exact bytes of users.json for some entries, by the entries from `added`
// to `end`, appended after them: the result is the text of all of them, as if written whole.
// Costs what the added entries do, however many the file holds.
void extend_users_file_text(std::string& text, std::list<UserEntry>::const_iterator added,
                            std::list<UserEntry>::const_iterator end);

// Whether what `in` holds from its position to its end is exactly the text of the entries.
bool holds_users_file(std::istream& in, const std::list<UserEntry>& entries);

}  // namespace mirrovane
