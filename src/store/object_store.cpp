#include "store/object_store.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/os.hpp"
#include "store/bucket.hpp"
#include "store/bucket_partial_uploads.hpp"
#include "store/free_space.hpp"
#include "store/layout.hpp"
#include "store/naming_gate.hpp"
#include "store/object_records.hpp"
#include "store/object_registry.hpp"
#include "store/photo_stamps.hpp"
#include "store/store_unavailable.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

// Names tried for one photo before giving up: each 412 is another server's photo (or an
// earlier one of this server's from a clock that stepped back) in the same millisecond.
constexpr int MAX_NAME_ATTEMPTS = 1000;
// The object metadata that names a photo's SHA-256, so that a retry can tell its own photo
// from another without reading it back.
constexpr std::string_view SHA256_METADATA = "sha256";
// The metadata that names the resumable upload a photo was assembled from, so that a
// completion redone after a crash finds its own photo under the name it had tried.
constexpr std::string_view UPLOAD_METADATA = "upload";

// PUTs at once: a few large photos going out over a slow link must not hold up the answers of
// every other upload. Each waits on the network with a connection of its own.
constexpr std::size_t STORING_AT_ONCE = 64;

// A frozen store must not hold an upload for long: the device is told 503 and retries.
constexpr std::chrono::seconds STALL_TIMEOUT{10};

fs::path made_spool(const fs::path& spool) {
    std::error_code ec;
    fs::create_directories(spool, ec);
    if (ec) throw std::runtime_error("\"spool_dir\" " + to_utf8(spool) + " cannot be created: " + ec.message());
    return spool;
}

// The bucket, once a HeadBucket found it usable. A refusal is one line for an operator: which
// store, and what is wrong with the settings.
S3Bucket checked(S3Bucket bucket) {
    bucket.endpoint.stall_timeout = STALL_TIMEOUT;
    const S3Answer answer = head_bucket(bucket.endpoint, bucket.name);
    const std::string store = "the object store at " + bucket.endpoint.url;
    switch (answer.status) {
    case 200: return bucket;
    case 0: throw std::runtime_error(store + " does not answer: " + answer.message);
    case 403:
        throw std::runtime_error(store + " refuses the credentials for bucket " + bucket.name +
                                 " (403): check the access key and secret");
    case 404: throw std::runtime_error(store + " has no bucket " + bucket.name + " (404)");
    default:
        throw std::runtime_error(store + " answered " + std::to_string(answer.status) + " for bucket " + bucket.name);
    }
}

// What names this server among those that share the bucket, the same after a restart: no two
// servers listen on one port of one machine at once.
std::string server_name(const Settings& settings) {
    const std::string host = host_name();
    return host.empty() ? std::string() : host + ":" + std::to_string(settings.PORT);
}

struct ObjectStore final : Store {
    explicit ObjectStore(const Settings& settings);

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
    // Whether the object under key is a photo with this SHA-256, or one assembled from this
    // resumable upload when `upload_id` is given.
    bool holds_photo(const std::string& key, const std::string& photo_sha256, const std::string& upload_id = {});
    // The naming of keep_photo: `put` sends the photo under a name, only if it is free;
    // `holds_it` tells whether a name found taken holds this photo already (an earlier try's).
    std::string name_photo(const PhotoPlace& place, std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                           const std::string& photo_sha256, const std::string& earlier_name,
                           const std::function<S3Answer(const std::string& key)>& put,
                           const std::function<bool(const std::string& key)>& holds_it,
                           const std::function<void(std::string_view step)>& after_step);

    const S3Bucket bucket;
    const std::filesystem::path spool;
    const std::uint64_t reserve_bytes;
    ObjectRecords records;
    PhotoStamps stamps;
    FreeSpaceReading free_space;
};

}  // namespace

ObjectStore::ObjectStore(const Settings& settings)
    : bucket(checked(*settings.BUCKET)),
      spool(made_spool(settings.SPOOL_DIR)),
      reserve_bytes(static_cast<std::uint64_t>(settings.RESERVE_FREE_MIB) * 1024 * 1024),
      records(bucket, retention_ms(settings.IDEMPOTENCY_DAYS), server_name(settings)) {}

// Made again when someone removed it while the server runs.
fs::path ObjectStore::receiving_folder() {
    fs::create_directories(spool);
    return spool;
}

std::shared_ptr<void> ObjectStore::take_room(std::uint64_t body_bytes) {
    return mirrovane::take_room(free_space, reserve_bytes, body_bytes, [this] { return space(); });
}

std::size_t ObjectStore::storing_at_once() { return STORING_AT_ONCE; }

std::optional<std::uint64_t> ObjectStore::largest_photo() { return MAX_OBJECT_BYTES; }

bool ObjectStore::needs_photo_sha256() { return true; }

std::optional<fs::space_info> ObjectStore::space() {
    std::error_code ec;
    const fs::space_info space = fs::space(spool, ec);
    if (ec) return std::nullopt;
    return space;
}

RemovedFiles ObjectStore::remove_abandoned_files() { return remove_abandoned_received_files(spool); }

void ObjectStore::probe() {
    const S3Answer answer = head_bucket(bucket.endpoint, bucket.name);
    if (answer.status != 200) throw_store_failure(answer, "checking bucket " + bucket.name);
}

// Its records are objects in the bucket, written by the requests themselves: no writer of its own.
bool ObjectStore::responsive(std::chrono::steady_clock::duration) { return true; }

// A socket for each PUT at once and each connection kept for later requests.
std::size_t ObjectStore::descriptors_held() { return STORING_AT_ONCE + MAX_KEPT_CONNECTIONS; }

std::string ObjectStore::keep_photo(ReceivedFile& file, const std::string& photo_sha256, const PhotoPlace& place,
                                    std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                                    const std::function<void(std::string_view step)>& after_step) {
    // The spool's copy goes whatever happens here; the store's 200 is what makes a photo
    // durable, so the file is closed without a flush.
    ReceivedFile sent = std::move(file);
    close_file(sent.out, sent.path);
    if (photo_sha256.empty()) throw std::logic_error("a photo for the object store was not hashed");
    const std::string earlier = keyed ? keyed->earlier_photo_key : std::string();
    return name_photo(
        place, earliest_stamp, keyed, photo_sha256, earlier,
        [&](const std::string& key) {
            return put_object_file(bucket.endpoint, bucket.name, key, sent.path, photo_sha256, {.if_absent = true},
                                   {{std::string(SHA256_METADATA), photo_sha256}});
        },
        // A keyed photo may find the name taken by itself: an earlier attempt's.
        [&](const std::string& key) { return keyed && holds_photo(key, photo_sha256); }, after_step);
}

std::string ObjectStore::keep_staged_photo(const StagedPhoto& photo, const std::string& photo_sha256,
                                           const PhotoPlace& place, std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                                           const std::function<void(std::string_view step)>& after_step) {
    if (photo_sha256.empty()) throw std::logic_error("a staged photo's SHA-256 is not known");
    // The intent names the name tried last when the photo is keyed: it is written before the
    // upload's own record of the name.
    const std::string earlier =
        keyed && !keyed->earlier_photo_key.empty() ? keyed->earlier_photo_key : photo.earlier_photo_name;
    const ObjectMetadata marks{{std::string(SHA256_METADATA), photo_sha256},
                               {std::string(UPLOAD_METADATA), photo.upload_id}};
    std::vector<ObjectPiece> staged;
    for (const auto& [name, size] : photo.pieces) staged.push_back({object_key(bucket, name), size});
    return name_photo(
        place, earliest_stamp, keyed, photo_sha256, earlier,
        [&](const std::string& key) {
            if (photo.before_try) photo.before_try(key);
            // Sent from this machine when it holds the bytes still, otherwise copied through it
            // from its parts: a copy by the store itself would not do, since the gateways in use
            // ignore If-None-Match on CopyObject and CompleteMultipartUpload.
            if (!photo.local_file.empty())
                return put_object_file(bucket.endpoint, bucket.name, key, photo.local_file, photo_sha256,
                                       {.if_absent = true}, marks);
            return copy_objects_through(bucket.endpoint, bucket.name, staged, key, photo_sha256, {.if_absent = true},
                                        marks);
        },
        [&](const std::string& key) { return holds_photo(key, photo_sha256, photo.upload_id); }, after_step);
}

std::string ObjectStore::name_photo(const PhotoPlace& place, std::int64_t earliest_stamp, const KeyedPhoto* keyed,
                                    const std::string& photo_sha256, const std::string& earlier_name,
                                    const std::function<S3Answer(const std::string& key)>& put,
                                    const std::function<bool(const std::string& key)>& holds_it,
                                    const std::function<void(std::string_view step)>& after_step) {
    const std::string day_folder = object_key(bucket, day_folder_name(place.project, place.day_folder));
    pass_naming_gate();
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        // A retry first tries the name its earlier attempt was storing under: that photo may
        // still land after the retry looked for it (its PUT outlived its answer), and of two
        // writes under one name exactly one lands.
        const bool earlier = attempt == 0 && !earlier_name.empty();
        const std::string key =
            earlier ? earlier_name
                    : photo_name(day_folder, claim_stamp(stamps, day_folder, earliest_stamp), place.extension);
        // Recorded again for each name tried: a retry asks for the one named last.
        if (keyed) {
            keep_intent(records, keyed->device_id, keyed->key, keyed->fingerprint,
                        {day_folder, photo_sha256, earliest_stamp, key});
            if (attempt == 0) after_step("intent kept");
        }
        const S3Answer answer = put(key);
        // 412: the name is taken; 409: AWS's answer to a conditional write that met another
        // under the same name at the same time, which either may have won.
        const bool contested = answer.status == 412 || answer.status == 409;
        if (answer.status == 200 || (contested && holds_it(key))) {
            after_step("photo stored");
            after_step("folders flushed");  // the store's 200 covers what a folder's flush does
            return "s3://" + bucket.name + "/" + key;
        }
        if (!contested) throw_store_failure(answer, "storing " + key);
    }
    throw std::runtime_error("no free photo name in s3://" + bucket.name + "/" + day_folder);
}

bool ObjectStore::holds_photo(const std::string& key, const std::string& photo_sha256, const std::string& upload_id) {
    const S3Answer answer = head_object(bucket.endpoint, bucket.name, key);
    if (names_no_object(answer)) return false;
    if (answer.status != 200) throw_store_failure(answer, "looking for " + key);
    bool same_bytes = false, same_upload = upload_id.empty();
    for (const auto& [name, value] : answer.metadata) {
        if (name == SHA256_METADATA && value == photo_sha256) same_bytes = true;
        if (name == UPLOAD_METADATA && value == upload_id) same_upload = true;
    }
    return same_bytes && same_upload;
}

std::optional<std::string> ObjectStore::find_photo_of(const Intent& intent) {
    // Another request's photo under that name means this request's attempt never stored its own.
    if (intent.photo_key.empty() || !holds_photo(intent.photo_key, intent.photo_sha256)) return std::nullopt;
    return "s3://" + bucket.name + "/" + intent.photo_key;
}

std::unique_ptr<PartialUploads> ObjectStore::open_partial_uploads(std::chrono::milliseconds keep_untouched,
                                                                  std::uint64_t max_bytes) {
    return std::make_unique<BucketPartialUploads>(bucket, spool, keep_untouched, max_bytes);
}

void ObjectStore::register_device(const std::string& device_id, const std::string& username,
                                  const std::string& device_label) {
    mirrovane::register_device(bucket, device_id, username, device_label);
}

KeyLookup ObjectStore::claim_key(const std::string& device_id, const std::string& key, const std::string& fingerprint,
                                 std::int64_t now) {
    return mirrovane::claim_key(records, device_id, key, fingerprint, now);
}

void ObjectStore::keep_answer(const std::string& device_id, const std::string& key, const std::string& fingerprint,
                              const nlohmann::ordered_json& answer, std::int64_t now) {
    mirrovane::keep_answer(records, device_id, key, fingerprint, answer, now);
}

void ObjectStore::release_key(const std::string& device_id, const std::string& key) {
    mirrovane::release_key(records, device_id, key);
}

std::unique_ptr<Store> open_object_store(const Settings& settings) { return std::make_unique<ObjectStore>(settings); }

}  // namespace mirrovane
