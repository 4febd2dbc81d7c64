#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.hpp"
#include "registry/users_file.hpp"

namespace mirrovane {

// The entries of users.json in their order. A missing or unreadable file (not JSON, not an
// object, a byte-order mark) reads as an empty list; never throws for the file's content.
// The older form {"users": ["id", ...]} gives entries with empty names and labels.
std::vector<UserEntry> load_users(const std::filesystem::path& users_path);

// Writes all entries, trimmed, dropping empty and repeated device ids (the first wins), and
// replaces users.json in one step. Throws when the file cannot be written.
void save_users(const std::filesystem::path& users_path, const std::vector<UserEntry>& entries);

// Removes the temporary files beside users.json that a crashed write left behind; a file that
// another running server is writing is left alone.
RemovedFiles remove_abandoned_registry_files(const std::filesystem::path& users_path);

// Records one upload's device under the registry lock: updates its entry (a non-empty user
// name or label replaces the stored one) or appends a new one, then saves when the file's
// bytes change. The entries stay in memory; the file is read again only when something else
// changed it. An unreadable users.json is first kept aside as users.json.unreadable-<ms>.
// An empty id records nothing. Throws when the file cannot be written.
void register_device(const std::filesystem::path& users_path, const std::string& device_id,
                     const std::string& username, const std::string& device_label);

}  // namespace mirrovane
