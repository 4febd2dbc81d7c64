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
#include "store/folder_partial_uploads.hpp"
#include "store/layout.hpp"
#include "store/naming_gate.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PHOTO_PREFIX = "photo_";
constexpr std::size_t READ_BLOCK = 1 << 20;
// Uploads storing at once: each waits on a flush, and a disk takes only so many at a time.
constexpr std::size_t STORING_AT_ONCE = 16;
// Day folders remembered as durable (see make_folders_durable).
constexpr std::size_t MAX_DURABLE_FOLDERS_KNOWN = 4096;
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

// Moves the received photo to photo_<ms><ext> in the folder, trying `stamp` first and counting
// the milliseconds up while a name is taken, so that no stored photo is ever replaced; no
// earlier than `earliest_stamp`. `before_naming` runs with each name once the photo is
// flushed, before the photo can take that name.
std::string store_photo(ReceivedFile& file, const std::string& folder, const std::string& extension,
                        const fs::path& root, StoreFolders& folders, std::int64_t stamp, std::int64_t earliest_stamp,
                        const std::function<void(const std::string& path)>& before_naming) {
    finish_receiving(file);
    bool copied = false;
    for (int attempt = 0; attempt < 100000;) {
        const std::string path = join_path(folder, photo_file_name(stamp, extension));
        before_naming(path);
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
    // A new day folder a day per device: forgetting them all costs the next upload into each
    // a few flushes, while remembering them all would grow for as long as the server runs.
    if (folders.done.size() >= MAX_DURABLE_FOLDERS_KNOWN) folders.done.clear();
    folders.done.insert(day_folder);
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

// The saved_as of the photo the intent's attempt stored: the one name its intent gave, when
// the file there holds the intent's bytes. Another upload can have taken that name only if
// this attempt never did, and then with other bytes, or with the same bytes only once the
// clock stepped back to that very millisecond. Records of earlier versions name no photo.
std::optional<std::string> stored_photo_of(const Intent& intent) {
    if (intent.photo_key.empty()) return std::nullopt;
    const fs::path path = to_path(intent.photo_key);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || file_sha256(path) != intent.photo_sha256) return std::nullopt;
    return intent.photo_key;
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

std::shared_ptr<void> FolderStore::take_room(std::uint64_t body_bytes) {
    if (!settings.UPLOAD_ROOT) return std::make_shared<char>();
    const std::uint64_t reserve = static_cast<std::uint64_t>(settings.RESERVE_FREE_MIB) * 1024 * 1024;
    return mirrovane::take_room(free_space, reserve, body_bytes, [this] { return store_space(settings); });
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
    // The intent, naming the photo's first name, is committed before the photo can take it, so
    // that a retry after a crash at any later point looks there, and only there, and never
    // stores the photo twice. Its flush and the photo's run at the same time; a name found
    // taken gets an intent of its own before it is tried.
    const std::int64_t stamp = claim_stamp(folders.stamps, target_folder, earliest_stamp);
    std::optional<PendingCommit> intent;
    std::string intent_names;
    const auto queue = [&](const std::string& path) {
        intent.reset();
        intent.emplace(queue_intent(records, keyed->device_id, keyed->key, keyed->fingerprint,
                                    {target_folder, photo_sha256, earliest_stamp, path}));
        intent_names = path;
    };
    if (keyed) queue(join_path(target_folder, photo_file_name(stamp, place.extension)));
    bool first = true;
    const std::string saved_as = store_photo(file, target_folder, place.extension, store_root(settings), folders, stamp,
                                             earliest_stamp, [&](const std::string& path) {
                                                 if (keyed) {
                                                     if (path != intent_names) queue(path);
                                                     wait_durable(*intent);
                                                     if (std::exchange(first, false)) after_step("intent kept");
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

std::optional<std::string> FolderStore::find_photo_of(const Intent& intent) {
    upload_root(settings);
    note_existing_base(settings, folders);
    std::optional<std::string> saved_as = stored_photo_of(intent);
    if (saved_as) {
        // Named before a crash perhaps, but not yet flushed: it must be durable before the answer.
        const fs::path day_folder = fs::absolute(to_path(intent.day_folder));
        flush_folder(day_folder);
        make_folders_durable(day_folder, folders);
    }
    return saved_as;
}

std::string FolderStore::keep_staged_photo(const StagedPhoto&, const std::string&, const PhotoPlace&, std::int64_t,
                                           const KeyedPhoto*, const std::function<void(std::string_view)>&) {
    throw std::logic_error("a folder store stages no photo");
}

// Nothing when "upload_root" is no text: no upload can be stored then anyway.
std::unique_ptr<PartialUploads> FolderStore::open_partial_uploads(std::chrono::milliseconds keep_untouched,
                                                                  std::uint64_t) {
    if (!settings.UPLOAD_ROOT) return nullptr;
    std::string folder(PARTIAL_UPLOADS_FOLDER);
    folder.pop_back();  // the trailing slash
    return std::make_unique<FolderPartialUploads>(store_root(settings) / to_path(folder), keep_untouched);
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
