#pragma once

// Where photos, the registry's users.json and the records of keyed uploads are kept: a folder
// on this machine (the default), or an S3-compatible object store that several servers share.
// The upload path talks to a Store and never asks which one it has.
//
// Every member may be called from any thread at once. A store that cannot be reached (no
// answer, a timeout, a 5xx) or that refuses what only an operator or time mends (the keys, the
// clock, a deleted bucket) throws StoreUnavailable; other failures throw the standard types.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry/idempotency.hpp"
#include "store/received_file.hpp"
#include "store/store_unavailable.hpp"

namespace mirrovane {

struct Settings;
class PartialUploads;

// Where a photo goes: the project folder and the day folder's name ("<YYYY-MM-DD>_<label>")
// below it, and the extension its name ends in.
struct PhotoPlace {
    std::string project;
    std::string day_folder;
    std::string extension;
};

// A keyed upload about to store its photo: what its intent records with the photo's SHA-256
// (see keyed_upload.hpp for the steps of its life).
struct KeyedPhoto {
    std::string device_id;
    std::string key;
    std::string fingerprint;
    // Of a retry whose earlier attempt ended without an answer: the name that attempt was
    // about to store its photo under (Intent::photo_key). An object store tries it first.
    std::string earlier_photo_key;
};

// A whole photo that a resumable upload assembled in the store itself, under a name of the
// store's own below its prefix: kept under a photo's name by copying it there.
struct StagedPhoto {
    // The objects that hold it, one after the other: their names (as layout.hpp names them) and sizes.
    std::vector<std::pair<std::string, std::uint64_t>> pieces;
    std::uint64_t bytes = 0;
    // The same bytes in a file on this machine, when one holds them still: sent from there.
    std::filesystem::path local_file;
    // Marks the stored photo as this upload's, so that a try after a crash tells its own photo
    // from another's under a name it finds taken.
    std::string upload_id;
    // The name a try cut off by a crash was storing under: tried first.
    std::string earlier_photo_name;
    // Called with each name before the photo may take it, so that a later try knows it.
    std::function<void(const std::string& photo_name)> before_try;
};

struct Store {
    virtual ~Store() = default;

    // The folder a photo is received into while its body arrives.
    virtual std::filesystem::path receiving_folder() = 0;

    // Room for a body of this many bytes where photos are received and kept, held by the
    // upload until it lets the result go; nothing when the body, with those of the uploads
    // receiving meanwhile, would not leave "reserve_free_mib" free, so that a device learns
    // it before it sends the photo.
    virtual std::shared_ptr<void> take_room(std::uint64_t body_bytes) = 0;

    // How many uploads may be storing their photos at once: a folder's take a flush each, an
    // object store's a whole PUT of the photo, mostly spent waiting on the network.
    virtual std::size_t storing_at_once() = 0;

    // The largest photo body the store can keep, or nothing when it sets no limit.
    virtual std::optional<std::uint64_t> largest_photo() = 0;

    // Whether keep_photo needs the photo's SHA-256, so that it is hashed as it arrives.
    virtual bool needs_photo_sha256() = 0;

    // Size and free space where photos are received (for the metrics), when known.
    virtual std::optional<std::filesystem::space_info> space() = 0;

    // Removes the received files that a server which died while receiving left behind.
    virtual RemovedFiles remove_abandoned_files() = 0;

    // Asks the store the cheapest thing that needs it working, for the readiness check: the
    // upload root's free space, the bucket's HeadBucket. Throws as any call would when it cannot
    // answer. May wait on a disk or the network, so never called on a network thread.
    virtual void probe() = 0;

    // Whether the store's own writer (the records of keyed uploads in a folder) has done a
    // no-op within `bound` of being asked; never waits for it. A store without one answers
    // true: a store that is away fails its requests quickly, which is no hang.
    virtual bool responsive(std::chrono::steady_clock::duration bound) = 0;

    // How many descriptors the store may hold at once besides each connection's own received
    // photo: its sockets in use and kept idle, its database files, the folders it flushes.
    virtual std::size_t descriptors_held() = 0;

    // Stores the received photo under place as photo_<ms><extension>, the milliseconds counted
    // up while a name is taken so that no photo is ever replaced, and no earlier than
    // `earliest_stamp`. Returns its saved_as once it is durable. photo_sha256: its hex SHA-256
    // when it was hashed (always, for a keyed photo or when needs_photo_sha256), else empty.
    // With `keyed`, an intent naming the name about to be tried (Intent::photo_key; at_ms =
    // earliest_stamp) is durable before the photo can take that name, for each name tried, so
    // that a retry after a crash at any later point finds the photo there. `after_step` is
    // called with "intent kept", "photo stored" and "folders flushed" as each is first done
    // (tests stop the upload there).
    virtual std::string keep_photo(ReceivedFile& file, const std::string& photo_sha256, const PhotoPlace& place,
                                   std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                                   const std::function<void(std::string_view step)>& after_step) = 0;

    // As keep_photo, for a photo the store assembled itself (a store that stages none throws
    // std::logic_error): copied under the photo's name, marked as the staging upload's.
    virtual std::string keep_staged_photo(const StagedPhoto& photo, const std::string& photo_sha256,
                                          const PhotoPlace& place, std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                                          const std::function<void(std::string_view step)>& after_step) = 0;

    // The partial uploads of resumable uploads, kept where this store keeps photos: each upload
    // untouched for `keep_untouched` goes, and none may grow past `max_bytes`. Starts their
    // sweep. Throws what opening the store throws.
    virtual std::unique_ptr<PartialUploads> open_partial_uploads(std::chrono::milliseconds keep_untouched,
                                                                 std::uint64_t max_bytes) = 0;

    // The saved_as of the photo that an attempt with this intent stored under the name the
    // intent gives, made durable, or nothing when it stored none there. Looks at that one name.
    virtual std::optional<std::string> find_photo_of(const Intent& intent) = 0;

    // Records one upload's device in users.json (see register_device in registry.hpp).
    virtual void register_device(const std::string& device_id, const std::string& username,
                                 const std::string& device_label) = 0;

    // The records of keyed uploads, as in idempotency.hpp: claim, then the answer or a release.
    // keep_answer ends the claim whether or not it throws; a retry on this server then goes
    // on at once with the intent left. KeyedUpload (keyed_upload.hpp) is their one caller.
    virtual KeyLookup claim_key(const std::string& device_id, const std::string& key, const std::string& fingerprint,
                                std::int64_t now_ms) = 0;
    virtual void keep_answer(const std::string& device_id, const std::string& key, const std::string& fingerprint,
                             const nlohmann::ordered_json& answer, std::int64_t now_ms) = 0;
    virtual void release_key(const std::string& device_id, const std::string& key) = 0;
};

// The store "upload_root" names: "s3://BUCKET[/PREFIX]" an object store, anything else a folder.
// Throws std::runtime_error with one line when it cannot be used (an object store that does
// not answer, refuses the credentials, or has no such bucket).
std::unique_ptr<Store> open_store(const Settings& settings);

}  // namespace mirrovane
