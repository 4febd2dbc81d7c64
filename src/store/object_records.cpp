#include "store/object_records.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "store/layout.hpp"
#include "store/store_unavailable.hpp"
#include "text/json_text.hpp"

namespace mirrovane {

namespace {

using nlohmann::ordered_json;
using Key = std::pair<std::string, std::string>;  // device id, idempotency key

// How long after its intent was written a record without an answer counts as its request
// still at work, on whichever server: a retry meanwhile is told to come back (409), since
// storing its photo too could keep it twice. The intent is written again before each name
// is tried, so the lease covers one attempt: one PUT of a photo already received, which takes
// seconds for photos of some megabytes and which the client's stall timeout cuts short when
// the store stops moving bytes. A photo whose PUT outlasts the lease (gigabytes over a slow
// link) may be stored twice if its device retries meanwhile through another server. A longer
// lease costs the wait of a retry after another server died mid-upload; a retry sent to the
// server that wrote the intent never waits (see written_here). The servers' clocks must agree
// to well within the lease.
constexpr std::int64_t LEASE_MS = 2 * 60 * 1000;
// A record is an intent and an answer: a few hundred bytes, some kilobytes at most.
constexpr std::size_t MAX_RECORD_BYTES = 1 << 20;

// What a record object holds. The device id and key are written for whoever reads the bucket;
// the object's name already stands for them.
struct Record {
    std::string fingerprint;
    std::optional<Intent> intent;
    std::int64_t kept_ms = 0;  // when the intent was written
    // Which server wrote the intent, and which run of it (a start of its process).
    std::string server;
    std::string run;
    std::optional<ordered_json> answer;
    std::int64_t answered_ms = 0;
};

// A key claimed by a request of this process.
struct Claim {
    // The version of the record the claim's next write replaces: the one read, then the
    // claim's own intent. Empty when there was no record.
    std::string etag;
    std::optional<Intent> intent;
    std::int64_t kept_ms = 0;
};

}  // namespace

struct ObjectRecords::State {
    S3Bucket bucket;
    std::int64_t keep_ms;
    std::string server;
    // This run of the server: a start of its process, and when it began.
    std::string run = random_hex() + random_hex();
    std::int64_t run_started_ms = now_ms();
    std::mutex lock;
    std::map<Key, Claim> claims;
};

namespace {

using State = ObjectRecords::State;

// The record's object, named by a hash of the pair framed by the lengths of its parts, so
// that any bytes of a key are safe in the name and no two pairs share one.
std::string record_key(const S3Bucket& bucket, const Key& id) {
    const std::string framed = std::to_string(id.first.size()) + ':' + id.first + std::to_string(id.second.size()) +
                               ':' + id.second;
    return object_key(bucket, retry_record_name(to_hex(hash_of(HashAlgorithm::sha256, framed))));
}

ordered_json intent_json(const Intent& intent) {
    return {{"day_folder", intent.day_folder},
            {"photo_sha256", intent.photo_sha256},
            {"at_ms", intent.at_ms},
            {"photo_key", intent.photo_key}};
}

std::string record_text(const Key& id, const Record& record) {
    ordered_json body = {{"device_id", id.first}, {"key", id.second}, {"fingerprint", record.fingerprint}};
    if (record.intent) {
        body["intent"] = intent_json(*record.intent);
        body["kept_ms"] = record.kept_ms;
        body["server"] = record.server;
        body["run"] = record.run;
    }
    if (record.answer) {
        body["answer"] = *record.answer;
        body["answered_ms"] = record.answered_ms;
    }
    return json_text(body);
}

// The record in an object's bytes, or nothing when they are not one: such an object is
// taken over as if there were none, since no request's answer can be read from it.
std::optional<Record> record_of(const std::string& bytes) {
    const ordered_json body = ordered_json::parse(bytes, nullptr, false);
    try {
        Record record{.fingerprint = body.at("fingerprint").get<std::string>()};
        if (body.contains("intent")) {
            const ordered_json& intent = body.at("intent");
            record.intent = Intent{intent.at("day_folder").get<std::string>(), intent.at("photo_sha256").get<std::string>(),
                                   intent.at("at_ms").get<std::int64_t>(), intent.at("photo_key").get<std::string>()};
            record.kept_ms = body.at("kept_ms").get<std::int64_t>();
            // Records of earlier versions name no server: any server may be at work on them.
            record.server = body.value("server", std::string());
            record.run = body.value("run", std::string());
        }
        if (body.contains("answer")) {
            record.answer = body.at("answer");
            record.answered_ms = body.at("answered_ms").get<std::int64_t>();
        }
        if (!record.intent && !record.answer) return std::nullopt;
        return record;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not JSON, or a field missing or of another type
    }
}

// Whether nobody can be storing the photo of an intent this server wrote: this process holds
// no claim on its key (the caller just took it), so a request of this run that wrote it has
// ended, and an earlier run of this server ended when its process did. An intent written by
// an earlier run after this one started comes from a process still stopping as this one took
// over its port: that one waits for the lease, as another server's does.
bool written_here(const State& state, const Record& record) {
    if (record.server.empty() || record.server != state.server) return false;
    return record.run == state.run || record.kept_ms < state.run_started_ms;
}

void end_claim(State& state, const Key& id) {
    const std::lock_guard<std::mutex> hold(state.lock);
    state.claims.erase(id);
}

// Reads the record of a key this request holds in this process and says what it means; on
// new_request and unfinished the claim is set to replace what was read.
KeyLookup look_up(State& state, const Key& id, const std::string& fingerprint, std::int64_t now_ms) {
    const S3Answer got = get_object(state.bucket.endpoint, state.bucket.name, record_key(state.bucket, id), {},
                                    MAX_RECORD_BYTES);
    if (names_no_object(got)) return {KeyStatus::new_request, {}, {}};
    if (got.status != 200) throw_store_failure(got, "reading a retry record");
    const std::optional<Record> record = record_of(got.body);
    const auto claim = [&](KeyStatus status, std::optional<Intent> intent) {
        const std::lock_guard<std::mutex> hold(state.lock);
        state.claims[id] = {got.etag, intent, record && intent ? record->kept_ms : 0};
        return KeyLookup{status, {}, intent.value_or(Intent{})};
    };
    // A lifecycle rule removes expired records some time after they expire: until then they
    // count as absent.
    if (!record || now_ms - (record->answer ? record->answered_ms : record->kept_ms) >= state.keep_ms)
        return claim(KeyStatus::new_request, std::nullopt);
    if (record->fingerprint != fingerprint) return {KeyStatus::other_request, {}, {}};
    if (record->answer) return {KeyStatus::replay, *record->answer, {}};
    if (!written_here(state, *record) && now_ms - record->kept_ms < LEASE_MS) return {KeyStatus::in_progress, {}, {}};
    return claim(KeyStatus::unfinished, record->intent);
}

// Writes the record over the version the claim holds, or where there is none yet, and
// returns the new version's ETag.
std::string write_record(State& state, const Key& id, const Claim& claim, const Record& record, std::string_view action) {
    const S3Answer put = put_object(state.bucket.endpoint, state.bucket.name, record_key(state.bucket, id),
                                    record_text(id, record), {.if_absent = claim.etag.empty(), .if_match = claim.etag});
    // 412: another request wrote it since; 404: removed since (If-Match on no object), which
    // only a lifecycle rule does to an expired record another request may have claimed anew
    // (a bucket removed is no such race).
    if (put.status == 412 || names_no_object(put))
        throw KeyTaken("the idempotency key was taken by another request while " + std::string(action));
    if (put.status != 200) throw_store_failure(put, action);
    return put.etag;
}

Claim claim_of(State& state, const Key& id) {
    const std::lock_guard<std::mutex> hold(state.lock);
    const auto at = state.claims.find(id);
    if (at == state.claims.end()) throw std::logic_error("a retry record written for a key that is not claimed");
    return at->second;
}

}  // namespace

ObjectRecords::ObjectRecords(S3Bucket bucket, std::int64_t keep_ms, std::string server)
    : state(new State{std::move(bucket), keep_ms, server.empty() ? random_hex() : std::move(server)}) {}

ObjectRecords::~ObjectRecords() = default;

KeyLookup claim_key(ObjectRecords& records, const std::string& device_id, const std::string& key,
                    const std::string& fingerprint, std::int64_t now_ms) {
    State& state = *records.state;
    const Key id{device_id, key};
    {
        const std::lock_guard<std::mutex> hold(state.lock);
        if (!state.claims.try_emplace(id).second) return {KeyStatus::in_progress, {}, {}};
    }
    // Held in this process while the record is read, so that two requests here never both
    // go on with the key. Between servers the first write of a record decides (keep_intent).
    try {
        KeyLookup lookup = look_up(state, id, fingerprint, now_ms);
        if (lookup.status != KeyStatus::new_request && lookup.status != KeyStatus::unfinished) end_claim(state, id);
        return lookup;
    } catch (...) {
        end_claim(state, id);
        throw;
    }
}

void keep_intent(ObjectRecords& records, const std::string& device_id, const std::string& key,
                 const std::string& fingerprint, const Intent& intent) {
    State& state = *records.state;
    const Key id{device_id, key};
    const Claim claim = claim_of(state, id);
    const Record record{
        .fingerprint = fingerprint, .intent = intent, .kept_ms = now_ms(), .server = state.server, .run = state.run};
    const std::string etag = write_record(state, id, claim, record, "keeping the intent of a keyed upload");
    const std::lock_guard<std::mutex> hold(state.lock);
    state.claims[id] = {etag, intent, record.kept_ms};
}

void keep_answer(ObjectRecords& records, const std::string& device_id, const std::string& key,
                 const std::string& fingerprint, const nlohmann::ordered_json& answer, std::int64_t now_ms) {
    State& state = *records.state;
    const Key id{device_id, key};
    const Claim claim = claim_of(state, id);
    // The claim ends whatever the write does: should the answer not be kept, the intent
    // stays, and a retry here goes on with it at once.
    struct Unclaim {
        State& state;
        const Key& id;
        ~Unclaim() { end_claim(state, id); }
    } unclaim{state, id};
    const Record record{.fingerprint = fingerprint,
                        .intent = claim.intent,
                        .kept_ms = claim.kept_ms,
                        .server = state.server,
                        .run = state.run,
                        .answer = answer,
                        .answered_ms = now_ms};
    write_record(state, id, claim, record, "keeping the answer of a keyed upload");
}

void release_key(ObjectRecords& records, const std::string& device_id, const std::string& key) {
    end_claim(*records.state, {device_id, key});
}

}  // namespace mirrovane
