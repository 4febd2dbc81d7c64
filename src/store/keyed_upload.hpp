#pragma once

// The life of an upload that carries an Idempotency-Key, with one meaning for each step
// whatever keeps the records (a database beside the program, or objects in the bucket):
//
//   claimed      the request holds the key: no other request of this server goes on with it,
//                and a request of another server only once this one's intent is a lease old
//   intent kept  the photo's SHA-256 and the one name it is about to take are durable before
//                the photo can take that name (Store::keep_photo takes this step)
//   photo stored under that name, durable
//   answer kept  every retry from now on gets this answer again, on any server
//   released     the request ended without keeping its answer (a failure, a stop): a retry on
//                this server goes on at once, and takes the photo the intent names if the
//                attempt stored it, so a photo is never stored twice nor another's taken
//
// A crash is a release that nobody saw: the intent it left tells the retry where to look, on
// the restarted server at once, on another once the lease is over.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "registry/idempotency.hpp"
#include "store/store.hpp"

namespace mirrovane {

struct KeyedUpload {
    // Claims (device_id, key) for a request with this fingerprint. Throws what the store's
    // records throw (StoreUnavailable when they cannot be read).
    KeyedUpload(Store& store, std::string device_id, std::string key, std::string fingerprint);
    // Releases the key when the request holds it and did not keep its answer.
    ~KeyedUpload();
    KeyedUpload(const KeyedUpload&) = delete;
    KeyedUpload& operator=(const KeyedUpload&) = delete;

    // What the claim found. With new_request and unfinished the request holds the key; with
    // replay it holds the answer to send again; otherwise the key is another request's.
    KeyStatus status() const { return lookup.status; }
    const nlohmann::ordered_json& kept_answer() const { return lookup.answer; }

    // For an unfinished key: the saved_as of the photo the earlier attempt stored, now
    // durable, or nothing when it stored none. Throws what the store throws.
    std::optional<std::string> earlier_photo();

    // Stores the received photo as Store::keep_photo does, its intent kept before it can take
    // a name. Returns its saved_as. Throws what the store throws (KeyTaken when a request of
    // another server took the key over meanwhile).
    std::string store_photo(ReceivedFile& file, const std::string& photo_sha256, const PhotoPlace& place,
                            std::int64_t earliest_stamp, const std::function<void(std::string_view step)>& after_step);

    // The same for a photo the store assembled itself (Store::keep_staged_photo).
    std::string store_staged_photo(const StagedPhoto& photo, const std::string& photo_sha256, const PhotoPlace& place,
                                   std::int64_t earliest_stamp,
                                   const std::function<void(std::string_view step)>& after_step);

    // Keeps the answer for every retry; the request no longer holds the key. Throws what the
    // store throws: the key is then released, and its intent leads a retry to the photo.
    void keep_answer(const nlohmann::ordered_json& answer);

private:
    KeyedPhoto keyed_photo() const;

    Store& store;
    const std::string device_id;
    const std::string key;
    const std::string fingerprint;
    KeyLookup lookup;
    bool held = false;
};

}  // namespace mirrovane
