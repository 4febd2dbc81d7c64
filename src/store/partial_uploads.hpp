#pragma once

// Uploads that arrive in several requests, kept by the store: in a folder beside the upload
// root (folder_partial_uploads.hpp), or in the bucket that several servers share
// (bucket_partial_uploads.hpp). The offset an upload reports is always what the store holds
// durably: it moves only once the bytes before it are kept.
//
// One append at a time holds an upload. A hold ends when its append ends, or when anybody asks
// the upload's offset: a device that reconnects after its link dropped asks first, and must
// never be locked out by its own dead connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/received_file.hpp"
#include "store/store.hpp"

namespace mirrovane {

// What is kept of one partial upload.
struct PartialUploadState {
    std::string protocol;                 // how it was created: "tus" or "draft"
    std::optional<std::uint64_t> length;  // the whole upload's bytes, once known
    std::uint64_t offset = 0;             // bytes kept durably
    std::int64_t expires_ms = 0;          // when it is dropped unless touched again
    // What completing it needs from the request that created it: its fields, file name, key.
    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    // Once completed, its final answer: {"status": ..., "body": ..., "headers": ...}.
    std::optional<nlohmann::ordered_json> answer;

    bool whole() const { return length && offset == *length; }
};

// The state as a store writes it down, and read back; reading throws nlohmann::json's
// exceptions for anything else.
nlohmann::ordered_json partial_upload_state_json(const PartialUploadState& state);
PartialUploadState partial_upload_state_of(const nlohmann::ordered_json& json);

enum class PartialProblem {
    unknown,       // no such upload, or removed
    expired,       // not touched for too long
    held,          // another append holds it
    wrong_offset,  // the append does not start where the upload ends
    too_long,      // the bytes would pass the upload's announced length
    too_many,      // as many uploads are in progress as are allowed
};

// Each upload in progress costs a little memory or a state object until it expires, whatever
// its device sends: this bounds what a client creating empty uploads in a loop can take.
inline constexpr std::size_t MAX_PARTIAL_UPLOADS_IN_PROGRESS = 10000;

// Uploads swept each time, so that a backlog of expired ones never holds anything for long.
inline constexpr std::size_t EXPIRED_BATCH = 200;

// A new upload's id: 128 random bits as hex, the last part of its URL.
std::string new_upload_id();

// A whole upload's bytes, to be kept as a photo: a file on this machine, or an object the
// store assembled (with its SHA-256, computed as the bytes arrived).
struct WholeUpload {
    std::optional<ReceivedFile> file;
    std::optional<StagedPhoto> staged;
    std::string sha256_hex;  // empty when not known: the caller hashes the file
};

struct HoldLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One append holding its upload: bytes written after the upload's offset, kept only once
// committed. Dropping it ends the hold; bytes not committed are then given up.
class Appending {
public:
    virtual ~Appending() = default;

    // Takes the next bytes; quick (a local file), so that it may run on a network thread.
    // Throws HoldLost once the hold was ended meanwhile, filesystem_error when they cannot be
    // written.
    virtual void write(std::string_view bytes) = 0;
    // Whether slow work (sending a part to the store, renewing the hold) is due before more
    // bytes are written; catch_up does it, away from the network threads. Throws as commit.
    virtual bool behind() { return false; }
    virtual void catch_up() {}
    // Where the upload ends with the bytes written so far.
    virtual std::uint64_t end() const = 0;
    // Makes the bytes written durable and records the new offset, now the upload's; for an
    // upload of unknown length, `complete` fixes its length there. Without `record` a store
    // may leave its record as it was, for an upload completed next, whose answer records it.
    // Returns the new state. Throws HoldLost when the hold had ended, or what the store throws.
    virtual PartialUploadState commit(bool complete = false, bool record = true) = 0;
    // Gives up the bytes written since the last commit (they failed a checksum, say).
    virtual void discard() = 0;
    virtual const std::string& id() const = 0;

    // Of a whole upload: whether a process that died before recording its answer stored its
    // photo already (stored once, but where is no longer known).
    virtual bool stored_before() = 0;
    // Of a whole upload: its bytes in order, handed to `take` until it refuses them.
    virtual void read_whole(const std::function<bool(std::string_view)>& take) = 0;
    // Of a whole upload: its bytes as a photo to keep; this append writes no more.
    virtual WholeUpload take_whole() = 0;
    // Of a whole upload whose bytes are a form: the photo read out of it into `file`, marked as
    // this upload's where the store needs that for a completion redone after a crash to know
    // its own photo; nothing where the store keeps that file as it is.
    virtual std::optional<StagedPhoto> staged_from(const std::filesystem::path&, std::uint64_t) { return std::nullopt; }
    // Records the upload's final answer and lets its bytes go (moved to their photo, or refused).
    virtual void finish(const nlohmann::ordered_json& answer) = 0;
    // Ends the hold, giving up what was written since the last commit, where a store records
    // holds (the end of the append, away from the network threads). Throws nothing.
    virtual void release() {}
};

class PartialUploads {
public:
    virtual ~PartialUploads() = default;

    // A new upload under `id` (new_upload_id), held for its first append, or the problem
    // too_many. Its state becomes durable with that append's commit. Throws what the store throws.
    struct Start;
    virtual Start create(const std::string& id, const std::string& protocol, std::optional<std::uint64_t> length,
                         nlohmann::ordered_json request) = 0;

    // The upload's state as kept. An append holding it loses its hold; the bytes it received
    // are kept first where the store can.
    struct Lookup {
        std::optional<PartialProblem> problem;
        PartialUploadState state;
    };
    virtual Lookup look_up(const std::string& id) = 0;

    // Holds the upload for an append at `offset` of at most `bytes` (nothing: not announced).
    // No hold, and no problem, for an upload already completed: state.answer tells.
    struct Start {
        std::optional<PartialProblem> problem;
        PartialUploadState state;
        std::unique_ptr<Appending> appending;
    };
    virtual Start start_append(const std::string& id, std::uint64_t offset, std::optional<std::uint64_t> bytes) = 0;

    // Removes the upload and its bytes.
    virtual std::optional<PartialProblem> remove(const std::string& id) = 0;

    // How much of this machine's disk an append of `body_bytes` (nothing: not announced) takes
    // at most, for the reserve of free space: all of it in a folder; a store that keeps the
    // bytes elsewhere spools less.
    virtual std::uint64_t room_for(std::optional<std::uint64_t> body_bytes) { return body_bytes.value_or(0); }
};

}  // namespace mirrovane
