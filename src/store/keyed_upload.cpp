/*
 * Ties the claim on an idempotency key to the lifetime of one request's object. The lookup made at
 * construction steers the later calls, and the held flag tells the destructor whether to release.
 * Keeping the answer comes last, since it ends the claim.
 */
#include "store/keyed_upload.hpp"

#include <utility>

#include "platform/os.hpp"

namespace mirrovane {

KeyedUpload::KeyedUpload(Store& s, std::string id, std::string k, std::string f)
    : store(s), device_id(std::move(id)), key(std::move(k)), fingerprint(std::move(f)) {
    lookup = store.claim_key(device_id, key, fingerprint, now_ms());
    // With any other status the claim may be that of a request still running, and releasing it
    // from here would end that one's hold.
    held = lookup.status == KeyStatus::new_request || lookup.status == KeyStatus::unfinished;
}

KeyedUpload::~KeyedUpload() {
    if (held) store.release_key(device_id, key);
}

std::optional<std::string> KeyedUpload::earlier_photo() {
    if (lookup.status != KeyStatus::unfinished) return std::nullopt;
    return store.find_photo_of(lookup.intent);
}

KeyedPhoto KeyedUpload::keyed_photo() const {
    // Only an unfinished key has an earlier attempt's intent; a new one passes an empty name.
    const std::string earlier_name = lookup.status == KeyStatus::unfinished ? lookup.intent.photo_key : std::string();
    return {device_id, key, fingerprint, earlier_name};
}

std::string KeyedUpload::store_photo(ReceivedFile& file, const std::string& photo_sha256, const PhotoPlace& place,
                                     std::int64_t earliest_stamp,
                                     const std::function<void(std::string_view step)>& after_step) {
    const KeyedPhoto keyed = keyed_photo();
    return store.keep_photo(file, photo_sha256, place, earliest_stamp, &keyed, after_step);
}

std::string KeyedUpload::store_staged_photo(const StagedPhoto& photo, const std::string& photo_sha256,
                                            const PhotoPlace& place, std::int64_t earliest_stamp,
                                            const std::function<void(std::string_view step)>& after_step) {
    // The store gets a pointer to this local, valid only until the call returns.
    const KeyedPhoto keyed = keyed_photo();
    return store.keep_staged_photo(photo, photo_sha256, place, earliest_stamp, &keyed, after_step);
}

void KeyedUpload::keep_answer(const nlohmann::ordered_json& answer) {
    // Let go whether or not the answer is kept: a store that failed to keep it has ended the
    // claim as a release does.
    held = false;
    // If this throws, the destructor finds held false and cannot release a claim a retry has taken
    // since.
    store.keep_answer(device_id, key, fingerprint, answer, now_ms());
}

}  // namespace mirrovane
