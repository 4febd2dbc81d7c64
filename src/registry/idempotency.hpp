#pragma once

// What the server keeps of requests that carried an Idempotency-Key, per (device id, key), in
// an embedded SQLite database: first the intent of a request about to store its photo, then
// the answer it was given. A device retrying after a lost answer gets the first answer again
// instead of a second copy of its photo, and a retry after a crash finds what the crash left.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/os.hpp"

namespace mirrovane {

// The records of one database file. Safe to share between threads; one per server. Memory
// stays bounded by SQLite's page cache whatever the number of records.
struct IdempotencyRecords {
    // path: the database file, created when there is none; keep_ms: how long a record lasts.
    // Throws std::runtime_error when the file cannot be opened as a database.
    IdempotencyRecords(std::filesystem::path path, std::int64_t keep_ms);
    ~IdempotencyRecords();

    struct State;  // see idempotency.cpp
    std::unique_ptr<State> state;
};

// "idempotency_days" as milliseconds: how long IdempotencyRecords keep a record.
std::int64_t retention_ms(std::int64_t days);

// What a request set out to store under its key, recorded before its photo can reach a name.
struct Intent {
    std::string day_folder;    // the folder the photo goes to, as its saved_as begins
    std::string photo_sha256;  // hex
    std::int64_t at_ms = 0;    // taken before the photo's name: no name of it is older
    // The name the request's photo is about to take, as its saved_as would read (in an object
    // store its key): a retry looks there, and nowhere else, for the photo of this intent.
    // Empty in records of versions that did not write it.
    std::string photo_key;
};

enum class KeyStatus {
    new_request,    // no live record: the key is now claimed by the caller
    replay,         // answered before for the same request: `answer` holds that answer
    other_request,  // recorded before for a different request
    in_progress,    // claimed by a request of this process still being handled
    unfinished,     // the same request recorded its intent and never its answer (a crash, a
                    // failure): the key is now claimed by the caller, `intent` says what to look for
};

struct KeyLookup {
    KeyStatus status;
    nlohmann::ordered_json answer;
    Intent intent;
};

// Looks up (device_id, key) at the moment `now_ms` for a request with this fingerprint. On
// new_request and unfinished the caller holds the key until keep_answer or release_key.
// Throws std::runtime_error when the database cannot be read.
KeyLookup claim_key(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                    const std::string& fingerprint, std::int64_t now_ms);

// A commit queued and not yet waited for. Its destructor waits too (ignoring a failure).
struct RecordWrite;
struct PendingCommit {
    IdempotencyRecords* records = nullptr;
    std::shared_ptr<RecordWrite> write;

    PendingCommit() = default;
    PendingCommit(IdempotencyRecords* r, std::shared_ptr<RecordWrite> w) : records(r), write(std::move(w)) {}
    PendingCommit(PendingCommit&&) = default;
    PendingCommit& operator=(PendingCommit&&) = delete;
    ~PendingCommit();
};

// Queues the intent of a claimed key for a commit flushed to stable storage, and returns at
// once, so that the caller can flush its photo meanwhile.
PendingCommit queue_intent(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                           const std::string& fingerprint, const Intent& intent);

// Returns once the commit is on stable storage. Throws std::runtime_error when it failed; the
// claim stays.
void wait_durable(PendingCommit& pending);

// Records the answer of a claimed key and ends the claim. Lookups see the answer at once; the
// writer commits it soon after, not waiting for stable storage, and the caller does not wait
// for that commit either: after a crash or a power cut before it, the durable intent and the
// durable photo still give a retry the same answer. A commit that fails is logged, for the
// same reason. Expired records go a few at a time with each commit.
void keep_answer(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                 const std::string& fingerprint, const nlohmann::ordered_json& answer, std::int64_t now_ms);

// Returns once everything kept before the call is committed to the database file.
void wait_for_commits(IdempotencyRecords& records);

// Whether the writer thread still gets work done: queues a no-op write unless the one an earlier
// call queued is still waiting, and answers false once that one has waited longer than
// `bound`. Never waits for the writer itself.
bool writer_responsive(IdempotencyRecords& records, std::chrono::steady_clock::duration bound);

// Ends a claim without recording anything more.
void release_key(IdempotencyRecords& records, const std::string& device_id, const std::string& key);

// Moves the live records of an "idempotency.jsonl" beside the database (what earlier versions
// kept) into it, once, then removes that file. Returns how many records were taken; 0 when
// there is no such file. A damaged line is skipped. Throws when either file fails.
std::uint64_t import_jsonl_records(IdempotencyRecords& records, std::int64_t now_ms);

// Removes temporary files that a crash left beside the records: those of a rewrite of the
// "idempotency.jsonl" of earlier versions.
RemovedFiles remove_abandoned_idempotency_files(const std::filesystem::path& path);

}  // namespace mirrovane
