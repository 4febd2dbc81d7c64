#include "store/folder_store.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "registry/registry.hpp"
#include "store/naming_gate.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PHOTO_PREFIX = "photo_";
constexpr std::size_t READ_BLOCK = 1 << 20;
// Uploads storing at once: each waits on a flush, and a disk takes only so many at a time.
constexpr std::size_t STORING_AT_ONCE = 16;
// The records' two connections, each with its database, write-ahead log and shared memory.
constexpr std::size_t RECORDS_DESCRIPTORS = 6;

// The upload root as a path; an empty root is the working folder.
fs::path store_root(const Settings& settings) {
    return settings.UPLOAD_ROOT->empty() ? fs::path(".") : to_path(*settings.UPLOAD_ROOT);
}

const std::string& upload_root(const Settings& settings) {
    if (!settings.UPLOAD_ROOT) throw std::runtime_error("\"upload_root\" in config.json is not a text");
    return *settings.UPLOAD_ROOT;
}

// Moves the received photo to photo_<ms><ext> in the folder, counting the milliseconds up
// while a name is taken, so that no stored photo is ever replaced; no earlier than
// `earliest_stamp`. `before_naming` runs once the photo is flushed, before it can take a name.
std::string store_photo(ReceivedFile& file, const std::string& folder, const std::string& extension,
                        const fs::path& root, StoreFolders& folders, std::int64_t earliest_stamp,
                        const std::function<void()>& before_naming) {
    finish_receiving(file);
    before_naming();
    bool copied = false;
    std::int64_t stamp = claim_stamp(folders.stamps, folder, earliest_stamp);
    for (int attempt = 0; attempt < 100000;) {
        const std::string path = join_path(folder, photo_file_name(stamp, extension));
        switch (keep_as(file, to_path(path))) {
        case MoveResult::moved: return path;
        case MoveResult::name_taken:
            ++attempt;
            stamp = claim_stamp(folders.stamps, folder, earliest_stamp);
            break;
        case MoveResult::other_file_system:
            // Received outside the store (it did not exist yet): copied into the store first,
            // so that the photo still arrives under its name whole, in one step.
            if (copied) throw std::runtime_error("the upload root and " + folder + " lie on different file systems");
            file = copy_into(file, root);
            copied = true;
            break;
        }
    }
    throw std::runtime_error("no free photo name in " + folder);
}

// Notes, before this process creates anything in the store, the deepest folder above it that
// exists already: every folder below it may be one that an upload creates.
void note_existing_base(const Settings& settings, StoreFolders& folders) {
    const std::lock_guard<std::mutex> hold(folders.lock);
    if (folders.existing_base) return;
    fs::path folder = fs::absolute(store_root(settings));
    std::error_code ec;
    while (!fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    folders.existing_base = folder;
}

// Flushes the entry of every folder from the day folder up to the existing base, the first
// time this process stores into the day folder. Whichever upload created a folder, a
// concurrent one must not answer before that folder's entry is durable, so each flushes the
// whole way itself.
void make_folders_durable(const fs::path& day_folder, StoreFolders& folders) {
    fs::path base;
    {
        const std::lock_guard<std::mutex> hold(folders.lock);
        if (folders.done.count(day_folder)) return;
        base = *folders.existing_base;
    }
    for (fs::path folder = day_folder; folder != base && folder.has_relative_path(); folder = folder.parent_path())
        flush_after_now(folders.flushes, folder.parent_path());
    const std::lock_guard<std::mutex> hold(folders.lock);
    folders.done.insert(day_folder);
}

// The stamp of a photo name "photo_<ms><extension>", or nothing for another name.
std::optional<std::int64_t> photo_stamp(std::string_view name, std::string_view extension) {
    if (!name.starts_with(PHOTO_PREFIX) || !name.ends_with(extension)) return std::nullopt;
    const std::string_view digits = name.substr(PHOTO_PREFIX.size(), name.size() - PHOTO_PREFIX.size() - extension.size());
    std::int64_t stamp = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return stamp;
}

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::io_error));
    Hasher hasher(HashAlgorithm::sha256);
    std::string block(READ_BLOCK, '\0');
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        hasher.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    return to_hex(hasher.finish());
}

// The saved_as of the photo the intent's attempt stored: a file in the intent's day folder
// named photo_<ms><extension>, ms no older than the intent, whose SHA-256 is the intent's.
// The oldest such name when several match; nothing when none does or the folder is missing.
std::optional<std::string> stored_photo_of(const Intent& intent, std::string_view extension) {
    const fs::path folder = to_path(intent.day_folder);
    if (!fs::is_directory(folder)) return std::nullopt;
    // Names the attempt could have taken: its stamp was claimed after the intent was recorded.
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = to_utf8(entry.path().filename());
        const std::optional<std::int64_t> stamp = photo_stamp(name, extension);
        if (stamp && *stamp >= intent.at_ms && entry.is_regular_file()) candidates.emplace_back(*stamp, std::move(name));
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [stamp, name] : candidates)
        if (file_sha256(folder / to_path(name)) == intent.photo_sha256) return join_path(intent.day_folder, name);
    return std::nullopt;
}

}  // namespace

bool ensure_folder(const fs::path& folder) {
    // Made absolute first: mingw's create_directories fails on a drive-relative path such as
    // "D:photos\Site", which Windows itself resolves against that drive's working folder.
    return fs::create_directories(fs::absolute(folder));
}

FolderStore::FolderStore(const Settings& s)
    : settings(s), records(s.IDEMPOTENCY_PATH, retention_ms(s.IDEMPOTENCY_DAYS)) {
    import_jsonl_records(records, now_ms());
}

// The upload root when it exists, so that the final move stays on one file system, otherwise
// the OS's temporary folder.
fs::path FolderStore::receiving_folder() {
    if (settings.UPLOAD_ROOT) {
        std::error_code ec;
        if (fs::is_directory(store_root(settings), ec)) return store_root(settings);
    }
    return fs::temp_directory_path();
}

bool FolderStore::lacks_room(std::uint64_t body_bytes) {
    if (!settings.UPLOAD_ROOT) return false;
    const std::uint64_t reserve = static_cast<std::uint64_t>(settings.RESERVE_FREE_MIB) * 1024 * 1024;
    return mirrovane::lacks_room(free_space, reserve, body_bytes, [this] { return store_space(settings); });
}

std::size_t FolderStore::storing_at_once() { return STORING_AT_ONCE; }

std::optional<std::uint64_t> FolderStore::largest_photo() { return std::nullopt; }

bool FolderStore::needs_photo_sha256() { return false; }

std::optional<fs::space_info> FolderStore::space() { return store_space(settings); }

RemovedFiles FolderStore::remove_abandoned_files() {
    RemovedFiles removed = remove_abandoned_received_files(fs::temp_directory_path());
    if (settings.UPLOAD_ROOT) {
        const RemovedFiles in_store = remove_abandoned_received_files(store_root(settings));
        removed.count += in_store.count;
        removed.bytes += in_store.bytes;
    }
    return removed;
}

std::string FolderStore::keep_photo(ReceivedFile& file, const std::string& photo_sha256, const PhotoPlace& place,
                                    std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                                    const std::function<void(std::string_view step)>& after_step) {
    const std::string target_folder = join_path(join_path(upload_root(settings), place.project), place.day_folder);
    note_existing_base(settings, folders);
    const fs::path day_folder = fs::absolute(to_path(target_folder));
    if (ensure_folder(day_folder)) {
        // Made now, perhaps again after someone moved it away: its entry is not durable yet.
        const std::lock_guard<std::mutex> hold(folders.lock);
        folders.done.erase(day_folder);
    }
    // The intent is committed before the photo can reach its name, so that a retry after a
    // crash at any later point learns where to look for it and never stores it twice. Its
    // flush and the photo's run at the same time.
    std::optional<PendingCommit> intent;
    if (keyed)
        intent.emplace(queue_intent(records, keyed->device_id, keyed->key, keyed->fingerprint,
                                    {target_folder, photo_sha256, earliest_stamp}));
    const std::string saved_as =
        store_photo(file, target_folder, place.extension, store_root(settings), folders, earliest_stamp, [&] {
            if (intent) {
                wait_durable(*intent);
                after_step("intent kept");
            }
            pass_naming_gate();
        });
    after_step("photo stored");
    // The photo's name, and the folders that lead to it, must survive a crash once we answer.
    flush_after_now(folders.flushes, day_folder);
    make_folders_durable(day_folder, folders);
    after_step("folders flushed");
    return saved_as;
}

std::optional<std::string> FolderStore::find_photo_of(const Intent& intent, std::string_view extension) {
    upload_root(settings);
    note_existing_base(settings, folders);
    std::optional<std::string> saved_as = stored_photo_of(intent, extension);
    if (saved_as) {
        // Named before a crash perhaps, but not yet flushed: it must be durable before the answer.
        const fs::path day_folder = fs::absolute(to_path(intent.day_folder));
        flush_folder(day_folder);
        make_folders_durable(day_folder, folders);
    }
    return saved_as;
}

void FolderStore::probe() {
    if (!space()) throw std::runtime_error("the upload root's free space cannot be read");
}

bool FolderStore::responsive(std::chrono::steady_clock::duration bound) { return writer_responsive(records, bound); }

// Each upload storing at once may hold a folder open for its flush.
std::size_t FolderStore::descriptors_held() { return STORING_AT_ONCE + RECORDS_DESCRIPTORS; }

void FolderStore::register_device(const std::string& device_id, const std::string& username,
                                  const std::string& device_label) {
    mirrovane::register_device(settings.USERS_PATH, device_id, username, device_label);
}

KeyLookup FolderStore::claim_key(const std::string& device_id, const std::string& key, const std::string& fingerprint,
                                 std::int64_t now) {
    return mirrovane::claim_key(records, device_id, key, fingerprint, now);
}

void FolderStore::keep_answer(const std::string& device_id, const std::string& key, const std::string& fingerprint,
                              const nlohmann::ordered_json& answer, std::int64_t now) {
    mirrovane::keep_answer(records, device_id, key, fingerprint, answer, now);
}

void FolderStore::release_key(const std::string& device_id, const std::string& key) {
    mirrovane::release_key(records, device_id, key);
}

}  // namespace mirrovane
