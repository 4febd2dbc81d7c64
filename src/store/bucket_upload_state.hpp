#pragma once

// The state of one partial upload kept in a bucket (".uploads/<id>.json"), and its writes:
// every change is written over the version read (If-Match), and a new one only where there is
// none (If-None-Match: *), so that of two servers changing one upload at once exactly one
// change lands and the other learns that it lost.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/bucket.hpp"
#include "store/partial_uploads.hpp"
#include "store/s3_client.hpp"

namespace mirrovane {

// The smallest part a photo's bytes are kept in (but for its last), so that a part is sent
// while the next arrives and a state lists few; the most parts one upload is kept in.
inline constexpr std::uint64_t MIN_PART_BYTES = std::uint64_t{5} << 20;
inline constexpr std::uint64_t MAX_PART_BYTES = std::uint64_t{5} << 30;
inline constexpr std::uint64_t MAX_PARTS_PER_UPLOAD = 10000;

// The part size for an upload of at most `length` bytes: whole MiB, at least MIN_PART_BYTES,
// enough for MAX_PARTS_PER_UPLOAD parts; nothing when even MAX_PART_BYTES is too small.
std::optional<std::uint64_t> part_size_for(std::uint64_t length);

struct BucketUploadState {
    PartialUploadState upload;
    std::uint64_t part_size = MIN_PART_BYTES;
    // The objects that hold the bytes so far, in order (layout's part names): all part_size long
    // but the last, which is shorter when the offset ends inside a part.
    std::vector<std::string> parts;
    // The SHA-256 progress over the bytes of the full parts (ResumableSha256::saved), and once
    // the upload is whole the photo's SHA-256.
    std::string sha256_progress;
    std::string photo_sha256;
    // Which append holds the upload (a random token), empty when none; until when.
    std::string holder;
    std::int64_t held_until_ms = 0;
    // The name the completion last tried for the photo, so that a try after a crash looks there.
    std::string photo_name;
    // New with every write: tells a write of one's own from another's after an unclear answer.
    std::string mark;

    // The bytes in full parts: where a part shorter than part_size, if any, begins.
    std::uint64_t full_parts_bytes() const { return upload.offset / part_size * part_size; }
    // The parts as pieces of the photo: their names and sizes.
    std::vector<std::pair<std::string, std::uint64_t>> pieces() const;
    bool held(std::int64_t now_ms) const { return !holder.empty() && held_until_ms > now_ms; }
};

std::string state_text(const BucketUploadState& state);
// Nothing when the bytes are no such state.
std::optional<BucketUploadState> state_of(std::string_view text);

// A state as read, with the version a change must replace.
struct ReadState {
    BucketUploadState state;
    std::string etag;
    bool answered = false;  // read from the answered uploads' folder
};

// The state of upload `id`, in progress or answered; nothing when there is neither. Throws as
// throw_store_failure does.
std::optional<ReadState> read_state(const S3Bucket& bucket, const std::string& id);

// Writes `state` (with a new mark) over the version `etag` names, or where there is none when
// it is empty. Returns the new version's ETag, or nothing when another write came first (or
// the state was removed). Throws StoreUnavailable when the store does not answer.
std::optional<std::string> write_state(const S3Bucket& bucket, const std::string& id, BucketUploadState& state,
                                       const std::string& etag);

}  // namespace mirrovane
