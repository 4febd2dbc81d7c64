#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.hpp"

namespace mirrovane {

// One device in users.json, keyed by its device id.
struct UserEntry {
    std::string device_id;
    std::string username;
    std::string device_label;
};

// The entries of users.json in their order. A missing or unreadable file (not JSON, not an
// object, a byte-order mark) reads as an empty list; never throws for the file's content.
// The older form {"users": ["id", ...]} gives entries with empty names and labels.
std::vector<UserEntry> load_users(const std::filesystem::path& users_path);

// Writes all entries, trimmed, dropping empty and repeated device ids (the first wins), and
// replaces users.json in one step. Throws when the file cannot be written.
void save_users(const std::filesystem::path& users_path, const std::vector<UserEntry>& entries);

// The exact bytes save_users writes for the entries (already normalised).
std::string users_file_text(const std::vector<UserEntry>& entries);

// Removes the temporary files beside users.json that a crashed write left behind; a file that
// another running server is writing is left alone.
RemovedFiles remove_abandoned_registry_files(const std::filesystem::path& users_path);

// Records one upload's device under the registry lock: updates its entry (a non-empty user
// name or label replaces the stored one) or appends a new one, then saves. An unreadable
// users.json is first kept aside as users.json.unreadable-<ms>. An empty id records nothing.
void register_device(const std::filesystem::path& users_path, const std::string& device_id,
                     const std::string& username, const std::string& device_label);

}  // namespace mirrovane
