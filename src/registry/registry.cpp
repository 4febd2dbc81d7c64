#include "registry/registry.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "platform/os.hpp"
#include "registry/known_users.hpp"
#include "registry/registration_batches.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

// The file is written in pieces of at most this size, below glibc's first mmap threshold.
constexpr std::size_t WRITE_BYTES = 64 * 1024;
// A text held whole is written in slices of this size, so that the disk starts on the first
// while the next are written.
constexpr std::size_t TEXT_SLICE_BYTES = 1024 * 1024;

// One registry file: its queue, and its entries as last read or written. The entries are
// touched only by the queue's writer, outside the queue's lock.
struct FileRegistry {
    RegistrationBatches batches;
    KnownUsers users;
    bool loaded = false;
    FileIdentity seen;  // the file the entries stand for
};

// The registry files of the process; a file's registry stays where it is in the map.
struct FileRegistries {
    std::mutex lock;
    std::map<fs::path, FileRegistry> files;
};

FileRegistry& file_registry(const fs::path& users_path) {
    static FileRegistries state;
    const std::lock_guard<std::mutex> hold(state.lock);
    return state.files[users_path];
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
void catch_up(FileRegistry& registry, const fs::path& users_path) {
    const FileIdentity now = file_identity(users_path);
    if (registry.loaded && now.exists && now == registry.seen) return;
    registry.loaded = false;
    registry.users = {};
    // The identity is taken first: a change while the file is read shows at the next call.
    std::optional<std::ifstream> in = open_registry(users_path);
    std::optional<std::list<UserEntry>> read = in ? entries_in(*in) : std::list<UserEntry>{};
    if (!read) {
        in.reset();  // Windows moves no file that is open
        keep_unreadable_aside(users_path);
    }
    registry.users = known_users(read ? std::move(*read) : std::list<UserEntry>{});
    // The text is not kept: the next write makes it, and a large file is never held whole
    // just to be compared.
    if (read && in) {
        in->clear();
        in->seekg(0);
        registry.users.in_form = holds_users_file(*in, registry.users.entries);
    }
    registry.seen = now;
    registry.loaded = true;
}

// One read-change-write of the file for registrations in arrival order; the file is written
// only when its bytes would change.
void record(FileRegistry& registry, const fs::path& users_path, const std::vector<Registration>& registrations) {
    try {
        catch_up(registry, users_path);
        const bool changed = apply_registrations(registry.users, registrations);
        set_registry_devices(registry.users.entries.size());
        if (!changed) return;
        registry.seen = write_atomically(users_path, registry.users.text);
        count_registry_write();
        registry.users.in_form = true;
    } catch (...) {
        // The entries may now differ from the file: take them from the file again next time.
        registry.loaded = false;
        throw;
    }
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
    write_atomically(users_path, known_users(std::list<UserEntry>(entries.begin(), entries.end())).entries);
}

RemovedFiles remove_abandoned_registry_files(const fs::path& users_path) {
    return remove_abandoned_replacements(users_path);
}

void register_device(const fs::path& users_path, const std::string& device_id, const std::string& username,
                     const std::string& device_label) {
    if (device_id.empty()) return;
    FileRegistry& registry = file_registry(users_path);
    register_in_batch(registry.batches, {device_id, username, device_label},
                      [&](const std::vector<Registration>& batch) { record(registry, users_path, batch); });
}

}  // namespace mirrovane
