#pragma once

// The records of keyed uploads as objects, one per (device id, key) under
// "PREFIX/.idempotency/", so that a retry a load balancer sends to another server still
// replays. The same steps and answers as IdempotencyRecords: the key is claimed, the intent
// recorded before the photo can reach its name, then the answer.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "registry/idempotency.hpp"
#include "store/bucket.hpp"
#include "store/store_unavailable.hpp"

namespace mirrovane {

// The records in one bucket; one per server, safe to share between threads. keep_ms: how
// long a record counts; an older one is treated as absent (a lifecycle rule deletes them).
// `server` names this server among those sharing the bucket, the same across its restarts
// (empty: a name of its own, for this object alone); each object is one run of it.
struct ObjectRecords {
    ObjectRecords(S3Bucket bucket, std::int64_t keep_ms, std::string server = {});
    ~ObjectRecords();

    struct State;  // see object_records.cpp
    std::unique_ptr<State> state;
};

// As claim_key for IdempotencyRecords. A record whose intent another server wrote less than a
// lease ago answers in_progress, since that server may still be storing its photo; an older
// one unfinished. An intent this server wrote, in this run or an earlier one, is unfinished at
// once: no request of it holds the key any more. Throws as throw_store_failure does
// (StoreUnavailable when the store does not answer, refuses the keys or has no bucket).
KeyLookup claim_key(ObjectRecords& records, const std::string& device_id, const std::string& key,
                    const std::string& fingerprint, std::int64_t now_ms);

// Records the intent of a claimed key (the name it is about to try in Intent::photo_key);
// returns once the store holds it. Called again with the next name when a name is taken.
// Throws StoreUnavailable, or KeyTaken when another request took the key meanwhile.
void keep_intent(ObjectRecords& records, const std::string& device_id, const std::string& key,
                 const std::string& fingerprint, const Intent& intent);

// As keep_answer for IdempotencyRecords: the answer replaces the intent, and the claim ends.
// Throws StoreUnavailable, or KeyTaken when another request took the key meanwhile (the claim
// ends all the same).
void keep_answer(ObjectRecords& records, const std::string& device_id, const std::string& key,
                 const std::string& fingerprint, const nlohmann::ordered_json& answer, std::int64_t now_ms);

// Ends a claim without recording anything more.
void release_key(ObjectRecords& records, const std::string& device_id, const std::string& key);

}  // namespace mirrovane
