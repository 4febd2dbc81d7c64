#include "registry/registry.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "platform/os.hpp"
#include "text/json_text.hpp"
#include "text/text.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The file is written in pieces of at most this size, below glibc's first mmap threshold.
constexpr std::size_t WRITE_BYTES = 64 * 1024;
// A text held whole is written in slices of this size, so that the disk starts on the first
// while the next are written.
constexpr std::size_t TEXT_SLICE_BYTES = 1024 * 1024;
// The share of the last write's time that a writer waits for the registrations still on their
// way (see gather), and the longest wait, so that one write held up by a stalled disk does not
// hold up the next registrations as long again.
constexpr int GATHER_SHARE = 2;
constexpr auto MAX_GATHER = std::chrono::milliseconds(50);

struct Registration {
    std::string device_id, username, device_label;
};

// Registrations that share one read-change-write of the file.
struct Batch {
    std::vector<Registration> registrations;
    bool written = false;
    std::exception_ptr failure;
};

// Entries in the form they are written: trimmed, non-empty and unique ids, with each entry
// found by its id. Nodes rather than arrays: glibc serves a large block from its own mapping
// and, once one is freed, raises its threshold for that to the block's size, after which
// freed blocks below it stay cached in each thread's arena; with 100,000 devices, growing
// arrays of entries doubled the server's memory that way. The file's text (Queue::text) is
// the one large block the registry holds.
struct Registry {
    std::list<UserEntry> entries;
    // Points into the list's nodes, which stay where they are when the list is moved.
    std::map<std::string, UserEntry*, std::less<>> index;
};

// One registry file's entries as last read or written, and the queue of registrations for it.
// A single writer at a time brings the entries up to date with the file, changes them and
// replaces the file; registrations arriving meanwhile wait and are then handled together in
// arrival order. Each caller returns only once a write holding its change is on disk, so
// concurrent uploads neither lose each other's entries nor pay one flush each.
struct Queue {
    bool writing = false;
    std::shared_ptr<Batch> open = std::make_shared<Batch>();
    // The last write: how many registrations it held and how long it took.
    std::size_t last_batch = 0;
    Clock::duration last_write{};
    // Touched only by the writer, outside the lock.
    Registry registry;
    bool loaded = false;
    FileIdentity seen;     // the file the entries stand for
    bool in_form = false;  // the file holds exactly the text of registry.entries
    // That text, once a write has made it: a new device then extends it rather than have the
    // whole registry written out again. Empty until then.
    std::string text;
};

// The registry state of the process: one lock for all files, and each file's queue.
struct Registries {
    std::mutex lock;
    std::condition_variable written;
    std::condition_variable arrived;  // a registration joined an open batch
    std::map<fs::path, Queue> queues;
};

Registries& registries() {
    static Registries state;
    return state;
}

// The file opened for reading, or nothing when there is none. The stream is not open when
// the file exists but cannot be opened.
std::optional<std::ifstream> open_registry(const fs::path& users_path) {
    std::error_code ec;
    if (!fs::exists(users_path, ec)) return std::nullopt;
    return std::ifstream(users_path, std::ios::binary);
}

// The entries a file holds as stored, or nothing when it cannot be taken as a registry.
std::optional<std::list<UserEntry>> entries_in(std::ifstream& in) {
    if (!in.is_open()) return std::nullopt;
    std::optional<std::list<UserEntry>> entries = read_users_file(in);
    if (in.bad()) return std::nullopt;  // a failed read cut the file short
    return entries;
}

// Trims the entries and drops those with an empty or repeated id (the first one wins).
Registry normalised(std::list<UserEntry> entries) {
    Registry registry;
    for (auto entry = entries.begin(); entry != entries.end();) {
        std::string id = trim(entry->device_id);
        if (id.empty() || registry.index.contains(id)) {
            entry = entries.erase(entry);
            continue;
        }
        const auto at = registry.index.emplace(std::move(id), &*entry).first;
        *entry = {at->first, trim(entry->username), trim(entry->device_label)};
        ++entry;
    }
    registry.entries = std::move(entries);
    return registry;
}

// Writes the file's text beside the target and moves it over the target. Returns the new
// file's identity (see replace_file_durably), so that a change by anyone else after the move
// still shows as one.
FileIdentity write_atomically(const fs::path& target, std::string_view text) {
    return replace_file_durably(target, [&](OutFile& file, const fs::path& temporary) {
        for (std::size_t at = 0; at < text.size(); at += TEXT_SLICE_BYTES)
            write_behind(file, text.substr(at, TEXT_SLICE_BYTES), temporary);
    });
}

// The same for entries whose text was not made yet, written out piece by piece.
FileIdentity write_atomically(const fs::path& target, const std::list<UserEntry>& entries) {
    return replace_file_durably(target, [&](OutFile& file, const fs::path& temporary) {
        std::string pending;
        pending.reserve(WRITE_BYTES);
        write_users_file(entries, [&](std::string_view part) {
            if (pending.size() + part.size() > WRITE_BYTES) {
                write_behind(file, pending, temporary);
                pending.clear();
            }
            if (part.size() > WRITE_BYTES) write_behind(file, part, temporary);
            else pending += part;
        });
        write_behind(file, pending, temporary);
    });
}

// Moves an unreadable users.json out of the way instead of silently replacing its entries.
void keep_unreadable_aside(const fs::path& users_path) {
    for (std::int64_t ms = now_ms();; ++ms) {
        fs::path aside = users_path;
        aside += ".unreadable-" + std::to_string(ms);
        if (move_without_replacing(users_path, aside) == MoveResult::moved) {
            logger->warn("{} could not be read; its bytes were kept as {}", to_utf8(users_path), to_utf8(aside));
            return;
        }
    }
}

// Reads the file again unless it is the one the entries were taken from or last written to,
// so that an operator's edit, a restored backup or a removal is seen by the next registration.
// An edit in place shows in the change time even when it keeps the size and the old
// modification time.
void catch_up(Queue& queue, const fs::path& users_path) {
    const FileIdentity now = file_identity(users_path);
    if (queue.loaded && now.exists && now == queue.seen) return;
    queue.loaded = false;
    queue.registry = {};
    queue.text.clear();
    // The identity is taken first: a change while the file is read shows at the next call.
    std::optional<std::ifstream> in = open_registry(users_path);
    std::optional<std::list<UserEntry>> read = in ? entries_in(*in) : std::list<UserEntry>{};
    if (!read) {
        in.reset();  // Windows moves no file that is open
        keep_unreadable_aside(users_path);
    }
    queue.registry = normalised(read ? std::move(*read) : std::list<UserEntry>{});
    // A file in another form (ids only, repeated or untrimmed ids, another layout) is
    // rewritten by the next registration even when no entry changes, as it always was.
    queue.in_form = false;
    if (read && in) {
        in->clear();
        in->seekg(0);
        queue.in_form = holds_users_file(*in, queue.registry.entries);
    }
    queue.seen = now;
    queue.loaded = true;
}

enum class Change { none, added, updated };

// Applies one registration: a new entry at the end, or new names for a known device.
Change apply(Registry& registry, const Registration& r) {
    std::string id = trim(r.device_id);
    if (id.empty()) return Change::none;
    std::string username = trim(r.username), label = trim(r.device_label);
    const auto [at, added] = registry.index.try_emplace(std::move(id), nullptr);
    if (added) {
        at->second = &registry.entries.emplace_back(UserEntry{at->first, std::move(username), std::move(label)});
        return Change::added;
    }
    UserEntry& entry = *at->second;
    Change change = Change::none;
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

// One read-change-write of the file for registrations in arrival order; the file is written
// only when its bytes would change. When devices were only added to a file whose text is
// known, the text is extended by them instead of being made anew.
void record(Queue& queue, const fs::path& users_path, const std::vector<Registration>& registrations) {
    try {
        catch_up(queue, users_path);
        auto& entries = queue.registry.entries;
        const auto last_known = entries.empty() ? entries.end() : std::prev(entries.end());
        bool added = false, updated = !queue.in_form;
        for (const Registration& r : registrations) {
            const Change change = apply(queue.registry, r);
            added |= change == Change::added;
            updated |= change == Change::updated;
        }
        set_registry_devices(entries.size());
        if (!added && !updated) return;
        if (updated || queue.text.empty()) {
            queue.text.clear();
            write_users_file(entries, [&](std::string_view part) { queue.text += part; });
        } else {
            extend_users_file_text(queue.text, last_known == entries.end() ? entries.begin() : std::next(last_known),
                                   entries.end());
        }
        queue.seen = write_atomically(users_path, queue.text);
        count_registry_write();
        queue.in_form = true;
    } catch (...) {
        // The entries may now differ from the file: take them from the file again next time.
        queue.loaded = false;
        throw;
    }
}

// Lets the registrations that are on their way join the batch before it is written. The
// devices of the last batch come back together, once their photos are stored: without this
// wait, the first of them would be written alone and the others in the write after it, so
// that a slow write (a large registry) would carry half the devices it could. Waits only
// while the batch is smaller than the last one, and at most a share of the last write's time.
void gather(Registries& state, Queue& queue, const Batch& batch, std::unique_lock<std::mutex>& hold) {
    if (batch.registrations.size() >= queue.last_batch) return;
    state.arrived.wait_for(hold, std::min<Clock::duration>(queue.last_write / GATHER_SHARE, MAX_GATHER),
                           [&] { return batch.registrations.size() >= queue.last_batch; });
}

}  // namespace

std::vector<UserEntry> load_users(const fs::path& users_path) {
    // Any failure to read the registry means an empty one: an upload must not fail because
    // of a damaged users.json (register_device keeps such a file aside before replacing it).
    std::optional<std::ifstream> in = open_registry(users_path);
    if (!in) return {};
    std::optional<std::list<UserEntry>> entries = entries_in(*in);
    if (!entries) return {};
    return {std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end())};
}

void save_users(const fs::path& users_path, const std::vector<UserEntry>& entries) {
    write_atomically(users_path, normalised(std::list<UserEntry>(entries.begin(), entries.end())).entries);
}

RemovedFiles remove_abandoned_registry_files(const fs::path& users_path) {
    return remove_abandoned_replacements(users_path);
}

void register_device(const fs::path& users_path, const std::string& device_id, const std::string& username,
                     const std::string& device_label) {
    if (device_id.empty()) return;
    Registries& state = registries();
    std::unique_lock<std::mutex> hold(state.lock);
    Queue& queue = state.queues[users_path];
    const std::shared_ptr<Batch> batch = queue.open;
    batch->registrations.push_back({device_id, username, device_label});
    state.arrived.notify_all();
    while (!batch->written) {
        if (queue.writing) {
            state.written.wait(hold);
            continue;
        }
        // This caller writes its batch; later arrivals gather in the next one.
        queue.writing = true;
        gather(state, queue, *batch, hold);
        queue.open = std::make_shared<Batch>();
        queue.last_batch = batch->registrations.size();
        hold.unlock();
        std::exception_ptr failure;
        const auto started = Clock::now();
        try {
            record(queue, users_path, batch->registrations);
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        queue.last_write = Clock::now() - started;
        batch->written = true;
        batch->failure = failure;
        queue.writing = false;
        state.written.notify_all();
    }
    if (batch->failure) std::rethrow_exception(batch->failure);
}

}  // namespace mirrovane
