/*
 * Keeps a list of devices, an index from trimmed device id to list entry, and the file text made
 * from them. The index holds raw pointers, which stay valid because list nodes do not move when
 * others are added or erased. Registrations change the entries first, and the text is then
 * extended or rebuilt to match.
 */
#include "registry/known_users.hpp"

#include <iterator>
#include <utility>

#include "text/text.hpp"

namespace mirrovane {

namespace {

enum class Change { none, added, updated };

Change apply(KnownUsers& users, const Registration& r) {
    std::string id = trim(r.device_id);
    if (id.empty()) return Change::none;
    std::string username = trim(r.username), label = trim(r.device_label);
    // The null pointer is a placeholder for a new id, filled in just below; a known id keeps its
    // entry.
    const auto [at, added] = users.index.try_emplace(std::move(id), nullptr);
    if (added) {
        at->second = &users.entries.emplace_back(UserEntry{at->first, std::move(username), std::move(label)});
        return Change::added;
    }
    UserEntry& entry = *at->second;
    Change change = Change::none;
    // An empty name or label never erases a known one.
    if (!username.empty() && username != entry.username) {
        entry.username = std::move(username);
        change = Change::updated;
    }
    if (!label.empty() && label != entry.device_label) {
        entry.device_label = std::move(label);
        change = Change::updated;
    }
    return change;
}

}  // namespace

KnownUsers known_users(std::list<UserEntry> entries) {
    KnownUsers users;
    for (auto entry = entries.begin(); entry != entries.end();) {
        std::string id = trim(entry->device_id);
        // Of entries whose ids are equal after trimming, the first stays; those with a blank id
        // are dropped.
        if (id.empty() || users.index.contains(id)) {
            entry = entries.erase(entry);
            continue;
        }
        const auto at = users.index.emplace(std::move(id), &*entry).first;
        *entry = {at->first, trim(entry->username), trim(entry->device_label)};
        ++entry;
    }
    // Moving the list hands over its nodes, so the pointers in the index still hold.
    users.entries = std::move(entries);
    return users;
}

bool apply_registrations(KnownUsers& users, const std::vector<Registration>& registrations) {
    auto& entries = users.entries;
    const auto last_known = entries.empty() ? entries.end() : std::prev(entries.end());
    // A false in_form counts as an update, forcing a rebuild even without registrations.
    bool added = false, updated = !users.in_form;
    for (const Registration& r : registrations) {
        const Change change = apply(users, r);
        added |= change == Change::added;
        updated |= change == Change::updated;
    }
    if (!added && !updated) return false;
    // When devices were only added to a known text, it is extended by them instead of being
    // made anew.
    if (updated || users.text.empty()) {
        users.text.clear();
        write_users_file(entries, [&](std::string_view part) { users.text += part; });
    } else {
        // With A and B known and C appended, last_known is B and only C is written. If the list
        // was empty, the range starts at its beginning.
        extend_users_file_text(users.text, last_known == entries.end() ? entries.begin() : std::next(last_known),
                               entries.end());
    }
    return true;
}

}  // namespace mirrovane
