#pragma once

// The registry's entries as a writer holds them between writes, and the registrations of
// uploads applied to them: what users.json becomes, wherever it is kept.

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "registry/users_file.hpp"

namespace mirrovane {

// One upload's device, as register_device is given it.
struct Registration {
    std::string device_id, username, device_label;
};

// Entries in the form they are written: trimmed, non-empty and unique ids, each found by its
// id. Nodes rather than arrays: glibc serves a large block from its own mapping and, once one
// is freed, raises its threshold for that to the block's size, after which freed blocks below
// it stay cached in each thread's arena; with 100,000 devices, growing arrays of entries
// doubled the server's memory that way. The text is the one large block held.
struct KnownUsers {
    std::list<UserEntry> entries;
    // Points into the list's nodes, which stay where they are when the list is moved.
    std::map<std::string, UserEntry*, std::less<>> index;
    // The stored users.json holds exactly the text of `entries`.
    bool in_form = false;
    // That text, once known: a new device then extends it rather than have the whole registry
    // written out again. Empty until then.
    std::string text;
};

// Entries as stored, trimmed, without those whose id is empty or repeated (the first wins).
// Not in form and without text: the caller says whether the stored bytes are its text.
KnownUsers known_users(std::list<UserEntry> entries);

// Applies registrations in order: a new entry at the end, new names (when not empty) for a
// known device. Returns whether users.json must be written, its new bytes then in `text`:
// something changed, or the stored bytes are not in form (ids only, repeated or untrimmed
// ids, another layout), which is rewritten even when no entry changes.
bool apply_registrations(KnownUsers& users, const std::vector<Registration>& registrations);

}  // namespace mirrovane
