#pragma once

// The photo store in a folder on this machine: photos as files under the upload root,
// users.json and the records of keyed uploads beside the executable.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "registry/idempotency.hpp"
#include "server/settings.hpp"
#include "store/free_space.hpp"
#include "store/photo_stamps.hpp"
#include "store/shared_flush.hpp"
#include "store/store.hpp"

namespace mirrovane {

// What this process knows of the store's folders, shared by all uploads.
struct StoreFolders {
    std::mutex lock;
    // The deepest folder above the store that existed before the first upload of this process.
    std::optional<std::filesystem::path> existing_base;
    // Day folders whose entries, and those of the folders above them, are durable.
    std::set<std::filesystem::path> done;
    PhotoStamps stamps;
    // Folder flushes that uploads into the same folders at the same time share.
    SharedFlushes flushes;
};

struct FolderStore final : Store {
    // Opens the records beside users.json (importing those of earlier versions once). Throws
    // std::runtime_error when they cannot be opened.
    explicit FolderStore(const Settings& settings);

    std::filesystem::path receiving_folder() override;
    std::shared_ptr<void> take_room(std::uint64_t body_bytes) override;
    std::size_t storing_at_once() override;
    std::optional<std::uint64_t> largest_photo() override;
    bool needs_photo_sha256() override;
    std::optional<std::filesystem::space_info> space() override;
    RemovedFiles remove_abandoned_files() override;
    void probe() override;
    bool responsive(std::chrono::steady_clock::duration bound) override;
    std::size_t descriptors_held() override;
    std::string keep_photo(ReceivedFile& file, const std::string& photo_sha256, const PhotoPlace& place,
                           std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                           const std::function<void(std::string_view step)>& after_step) override;
    std::string keep_staged_photo(const StagedPhoto& photo, const std::string& photo_sha256, const PhotoPlace& place,
                                  std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                                  const std::function<void(std::string_view step)>& after_step) override;
    std::unique_ptr<PartialUploads> open_partial_uploads(std::chrono::milliseconds keep_untouched,
                                                         std::uint64_t max_bytes) override;
    std::optional<std::string> find_photo_of(const Intent& intent) override;
    void register_device(const std::string& device_id, const std::string& username,
                         const std::string& device_label) override;
    KeyLookup claim_key(const std::string& device_id, const std::string& key, const std::string& fingerprint,
                        std::int64_t now_ms) override;
    void keep_answer(const std::string& device_id, const std::string& key, const std::string& fingerprint,
                     const nlohmann::ordered_json& answer, std::int64_t now_ms) override;
    void release_key(const std::string& device_id, const std::string& key) override;

    const Settings settings;
    IdempotencyRecords records;
    StoreFolders folders;
    FreeSpaceReading free_space;
};

// Creates a folder with its missing parents; true when anything was created. A folder that
// exists already, perhaps made a moment ago by another upload, is no error.
bool ensure_folder(const std::filesystem::path& folder);

}  // namespace mirrovane
