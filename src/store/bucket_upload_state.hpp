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

// The smallest part a multipart upload takes (but for its last), and the largest.
inline constexpr std::uint64_t MIN_PART_BYTES = std::uint64_t{5} << 20;
inline constexpr std::uint64_t MAX_PART_BYTES = std::uint64_t{5} << 30;
// Part numbers a multipart upload takes; an upload's parts use at most half of them, since
// each hold taken over from an append that may still be sending skips one (see next_part).
inline constexpr int MAX_PART_NUMBER = 10000;
inline constexpr std::uint64_t MAX_PARTS_PER_UPLOAD = MAX_PART_NUMBER / 2;

// The part size for an upload of at most `length` bytes: whole MiB, at least MIN_PART_BYTES,
// enough for MAX_PARTS_PER_UPLOAD parts; nothing when even MAX_PART_BYTES is too small.
std::optional<std::uint64_t> part_size_for(std::uint64_t length);

struct BucketUploadState {
    PartialUploadState upload;
    std::uint64_t part_size = MIN_PART_BYTES;
    // The multipart upload of ".uploads/<id>" that holds the parts, once one was sent.
    std::string multipart;
    // The parts kept, in order: all part_size long, but for a whole upload's last.
    std::vector<CompletedPart> parts;
    // The number the next part goes under. Every append that takes over a hold it did not end
    // itself moves it on by one: the append that lost the hold may still be sending a part
    // under the number it read, which must never replace a part kept since.
    int next_part = 1;
    // The SHA-256 progress over the parts' bytes (ResumableSha256::saved), and once the upload
    // is whole the photo's SHA-256.
    std::string sha256_progress;
    std::string photo_sha256;
    // The object with the bytes after the parts (layout's tail name), empty when there are none.
    std::string tail;
    // Which append holds the upload (a random token), empty when none; until when.
    std::string holder;
    std::int64_t held_until_ms = 0;
    // The name the completion last tried for the photo, so that a try after a crash looks there.
    std::string photo_name;
    // New with every write: tells a write of one's own from another's after an unclear answer.
    std::string mark;

    std::uint64_t parts_bytes() const;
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
