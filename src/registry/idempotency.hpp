#pragma once

// The answers given to requests that carried an Idempotency-Key, kept per (device id, key) in
// one append-only file of JSON lines, so that a device retrying after a lost answer gets the
// first answer again instead of a second copy of its photo.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/os.hpp"

namespace mirrovane {

// The records of one file: read on first use, then held in memory. Safe to share between
// threads; one per server.
struct IdempotencyRecords {
    // path: the records file (created on the first record); keep_ms: how long a record lasts.
    IdempotencyRecords(std::filesystem::path path, std::int64_t keep_ms);
    ~IdempotencyRecords();

    struct State;  // see idempotency.cpp
    std::unique_ptr<State> state;
};

enum class KeyStatus {
    new_request,    // no live record: the key is now claimed by the caller
    replay,         // answered before for the same request: `answer` holds that answer
    other_request,  // answered before for a different request
    in_progress,    // claimed by a request still being handled
};

struct KeyLookup {
    KeyStatus status;
    nlohmann::ordered_json answer;
};

// Looks up (device_id, key) at the moment `now_ms` for a request with this fingerprint. On
// new_request the caller holds the key until keep_answer or release_key. Throws
// filesystem_error when the file exists but cannot be read.
KeyLookup claim_key(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                    const std::string& fingerprint, std::int64_t now_ms);

// Records the answer of a claimed key, flushed to stable storage before it returns, drops
// expired records and ends the claim. Throws filesystem_error (the claim ends all the same).
void keep_answer(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                 const std::string& fingerprint, const nlohmann::ordered_json& answer, std::int64_t now_ms);

// Ends a claim without recording anything: the request may be sent again and do its work.
void release_key(IdempotencyRecords& records, const std::string& device_id, const std::string& key);

// Removes temporary files of a compaction of this records file that a crash left behind.
RemovedFiles remove_abandoned_idempotency_files(const std::filesystem::path& path);

}  // namespace mirrovane
