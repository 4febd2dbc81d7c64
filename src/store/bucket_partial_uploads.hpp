#pragma once

// Partial uploads kept in the bucket that several servers share, so that a device whose link
// dropped may go on through whichever server the balancer picks, and an upload outlives the
// server that took its first bytes. Below the prefix (layout.hpp):
//
//   .uploads/<id>.json            the state (bucket_upload_state.hpp), changed only over the
//                                 version read, so two servers never both append
//   .uploads/<id>.part-<random>   the bytes in parts of one size, each under a name of its
//                                 own, and the bytes after them as a shorter part, replaced at
//                                 each commit: an append that lost its hold can never change a
//                                 part the state names
//   .uploads-answered/<id>.json   a completed upload's answer, until it expires
//
// The spool on this machine holds only the part being received, per append. An append's hold
// lasts a lease that its progress renews, so that a server that died holds nothing for long;
// anybody asking the offset ends a hold sooner, once its append had a moment to let it go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/bucket.hpp"
#include "store/partial_uploads.hpp"

namespace mirrovane {

// How long a hold lasts without progress, and how long asking the offset waits for a hold to
// be let go before it ends it.
inline constexpr std::chrono::milliseconds HOLD_LEASE{60000};
inline constexpr std::chrono::milliseconds HOLD_WAIT{2000};

class BucketPartialUploads final : public PartialUploads {
public:
    // Uploads in `bucket`, their parts received in `spool`; an upload untouched for
    // `keep_untouched` is removed by whichever server sweeps first. No upload may pass
    // `max_bytes`, nor more than `max_in_progress` be in progress in the bucket. With `sweep`,
    // a thread sweeps from now on.
    BucketPartialUploads(S3Bucket bucket, std::filesystem::path spool, std::chrono::milliseconds keep_untouched,
                         std::uint64_t max_bytes, std::size_t max_in_progress = MAX_PARTIAL_UPLOADS_IN_PROGRESS,
                         bool sweep = true);
    ~BucketPartialUploads() override;
    BucketPartialUploads(const BucketPartialUploads&) = delete;
    BucketPartialUploads& operator=(const BucketPartialUploads&) = delete;

    Start create(const std::string& id, const std::string& protocol, std::optional<std::uint64_t> length,
                 nlohmann::ordered_json request) override;
    Lookup look_up(const std::string& id) override;
    Start start_append(const std::string& id, std::uint64_t offset, std::optional<std::uint64_t> bytes) override;
    std::optional<PartialProblem> remove(const std::string& id) override;
    // The spool holds one part at most, begun with the upload's shorter last part read back
    // from the bucket, and for a moment as a part is sent, the next part's first bytes.
    std::uint64_t room_for(std::optional<std::uint64_t> body_bytes) override;

    // One round of the sweep as of now_ms: removes at most `batch` expired uploads, as many
    // parts that no upload names any more (of appends that died or lost their hold) and as
    // many expired answers, and counts the uploads in progress. Returns how many uploads it removed. Throws as the store.
    std::size_t sweep(std::int64_t now_ms, std::size_t batch);

    struct Shared;  // what the appends share with their uploads; see bucket_partial_uploads.cpp

private:
    void sweep_until_stopped();

    std::shared_ptr<Shared> shared_;
    std::mutex lock_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread sweeper_;
};

}  // namespace mirrovane
