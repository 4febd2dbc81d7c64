#pragma once

// Uploads that arrive in several requests: their bytes so far in ".uploads/<id>" below the
// upload root, beside the folders they end in, so that completing one is a rename; their
// state in ".uploads/<id>.json". The offset an upload reports is always on stable storage: it
// moves only once the bytes before it are flushed and the state naming it is written.
//
// One append at a time holds an upload. A hold ends when its append ends, or when anybody asks
// the upload's offset: a device that reconnects after its link dropped asks first, and must
// never be locked out by its own dead connection. The bytes the held append received by then
// are kept.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/os.hpp"
#include "store/received_file.hpp"

namespace mirrovane {

// What is kept of one partial upload.
struct PartialUploadState {
    std::string protocol;                 // how it was created: "tus" or "draft"
    std::optional<std::uint64_t> length;  // the whole upload's bytes, once known
    std::uint64_t offset = 0;             // bytes kept on stable storage
    std::int64_t expires_ms = 0;          // when it is dropped unless touched again
    // What completing it needs from the request that created it: its fields, file name, key.
    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    // Once completed, its final answer: {"status": ..., "body": ...}; its bytes are gone then.
    std::optional<nlohmann::ordered_json> answer;

    bool whole() const { return length && offset == *length; }
};

enum class PartialProblem {
    unknown,       // no such upload, or removed
    expired,       // not touched for too long
    held,          // another append holds it
    wrong_offset,  // the append does not start where the upload ends
    too_long,      // the bytes would pass the upload's announced length
    too_many,      // as many uploads are in progress as are allowed
};

class PartialUploads;

// Each upload in progress costs a little memory and a state file until it expires, whatever
// its device sends: this bounds what a client creating empty uploads in a loop can take.
inline constexpr std::size_t MAX_PARTIAL_UPLOADS_IN_PROGRESS = 10000;

// One append holding its upload: bytes written after the upload's offset, kept only once
// committed. Dropping it ends the hold; bytes not committed are then given up.
class Appending {
public:
    ~Appending();
    Appending(const Appending&) = delete;
    Appending& operator=(const Appending&) = delete;

    // Throws HoldLost once the hold was ended by an offset asked meanwhile, or the upload would
    // pass its length; filesystem_error when the bytes cannot be written.
    void write(std::string_view bytes);
    // Where the upload ends with the bytes written so far.
    std::uint64_t end() const;
    // Flushes the bytes written and records the new offset, now the upload's; for an upload of
    // unknown length, `complete` fixes its length there. Without `record` the state file is left
    // as it was: for an upload completed next, whose answer records it. Returns the new state.
    // Throws HoldLost when the hold had ended, or filesystem_error.
    PartialUploadState commit(bool complete = false, bool record = true);
    // Gives up the bytes written since the last commit (they failed a checksum, say).
    void discard();
    const std::string& id() const;
    // The upload's bytes, for completing it once it is whole.
    std::filesystem::path data_path() const;
    // The bytes as a received photo, to be kept under a photo's name; this append writes no more.
    ReceivedFile take_file();
    // Records the upload's final answer and removes its bytes (moved away by then, or refused).
    // The record is not flushed: should it be lost, a restart finds the bytes gone and answers
    // 410 "upload stored, its answer lost".
    void finish(const nlohmann::ordered_json& answer);

    struct Upload;

private:
    friend class PartialUploads;
    Appending(PartialUploads& uploads, std::shared_ptr<Upload> upload, std::uint64_t generation);
    // With the upload's lock held.
    PartialUploadState commit_held(bool complete, bool record);

    PartialUploads& uploads_;
    std::shared_ptr<Upload> upload_;
    std::uint64_t generation_;
    OutFile out_;
    std::uint64_t end_;
};

struct HoldLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PartialUploads {
public:
    // Takes up the unexpired uploads an earlier run left in `folder` and removes the rest;
    // removes uploads untouched for `keep_untouched` from then on, at most a batch at a time.
    // Creates no upload while `max_in_progress` are neither completed nor removed.
    PartialUploads(std::filesystem::path folder, std::chrono::milliseconds keep_untouched,
                   std::size_t max_in_progress = MAX_PARTIAL_UPLOADS_IN_PROGRESS);
    ~PartialUploads();
    PartialUploads(const PartialUploads&) = delete;
    PartialUploads& operator=(const PartialUploads&) = delete;

    // A new upload with 128 random bits in its id, held for its first append, or the problem
    // too_many. Its state becomes durable with that append's commit. Throws filesystem_error.
    struct Start;
    Start create(const std::string& protocol, std::optional<std::uint64_t> length, nlohmann::ordered_json request);

    // The upload's state as kept on stable storage. An append holding it loses its hold, the
    // bytes it received being kept first.
    struct Lookup {
        std::optional<PartialProblem> problem;
        PartialUploadState state;
    };
    Lookup look_up(const std::string& id);

    // Holds the upload for an append at `offset` of at most `bytes` (nothing: not announced).
    // No hold, and no problem, for an upload already completed: state.answer tells.
    struct Start {
        std::optional<PartialProblem> problem;
        PartialUploadState state;
        std::unique_ptr<Appending> appending;
    };
    Start start_append(const std::string& id, std::uint64_t offset, std::optional<std::uint64_t> bytes);

    // Removes the upload and its bytes. Throws filesystem_error.
    std::optional<PartialProblem> remove(const std::string& id);

    // Uploads kept, completed or not, that have not expired.
    std::size_t count();

    // Removes at most `batch` uploads expired by now_ms; returns how many.
    std::size_t remove_expired(std::int64_t now_ms, std::size_t batch);

private:
    friend class Appending;
    std::filesystem::path data_path(const std::string& id) const;
    std::filesystem::path state_path(const std::string& id) const;
    // Durable: flushed, and its folder; otherwise only moved over the old state in one step.
    void write_state(const std::string& id, const PartialUploadState& state, bool durable);
    std::shared_ptr<Appending::Upload> find(const std::string& id);
    void take_up_earlier_uploads();
    void sweep_until_stopped();
    void opened();
    void closed();

    const std::filesystem::path folder_;
    const std::chrono::milliseconds keep_untouched_;
    const std::size_t max_in_progress_;
    std::atomic<std::size_t> in_progress_ = 0;
    std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<Appending::Upload>> uploads_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread sweeper_;
};

// Uploads swept each time, so that a backlog of expired ones never holds the lock for long.
inline constexpr std::size_t EXPIRED_BATCH = 200;

}  // namespace mirrovane
