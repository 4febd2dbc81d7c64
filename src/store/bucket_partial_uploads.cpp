#include "store/bucket_partial_uploads.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "store/bucket_upload_state.hpp"
#include "store/layout.hpp"
#include "store/store_unavailable.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t ID_HEX_DIGITS = 32;
constexpr std::size_t READ_BLOCK = 1 << 20;
// A hold is renewed when this much of its lease has gone by while its append makes progress.
constexpr std::int64_t RENEW_AFTER_MS = HOLD_LEASE.count() / 3;
// A completion copies the photo under its name in one request: its hold lasts the lease and
// the copy's time at a slow store's pace, so that nobody takes over a copy still running.
constexpr std::uint64_t SLOWEST_COPY_BYTES_PER_MS = 4 * 1024;
constexpr auto HOLD_LOOK_INTERVAL = std::chrono::milliseconds(100);

// Ids are new_upload_id's: anything else names no upload, and never reaches a key.
bool is_upload_id(std::string_view id) {
    return id.size() == ID_HEX_DIGITS &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The hex SHA-256 of `size` bytes of a file from its start.
std::string sha256_of_file(const fs::path& path, std::uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::io_error));
    Hasher hasher(HashAlgorithm::sha256);
    const std::unique_ptr<char[]> block(new char[READ_BLOCK]);
    for (std::uint64_t left = size; left > 0;) {
        const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(left, READ_BLOCK));
        in.read(block.get(), wanted);
        if (in.gcount() != wanted) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
        hasher.update({block.get(), static_cast<std::size_t>(wanted)});
        left -= static_cast<std::uint64_t>(wanted);
    }
    return to_hex(hasher.finish());
}

std::int64_t lease_for(const BucketUploadState& state) {
    if (!state.upload.whole()) return HOLD_LEASE.count();
    return HOLD_LEASE.count() + static_cast<std::int64_t>(*state.upload.length / SLOWEST_COPY_BYTES_PER_MS);
}

}  // namespace

struct BucketPartialUploads::Shared {
    S3Bucket bucket;
    fs::path spool;
    std::chrono::milliseconds keep_untouched;
    std::uint64_t max_bytes;
    std::size_t max_in_progress;
    // Uploads in progress in the bucket at the last sweep, and created here since.
    std::atomic<std::size_t> in_progress_at_sweep{0};
    std::atomic<std::size_t> created_since_sweep{0};

    std::string key(const std::string& name) const { return object_key(bucket, name); }
    void remove_object(const std::string& name) const {
        const S3Answer removed = delete_object(bucket.endpoint, bucket.name, key(name));
        if (removed.status != 204 && removed.status != 200 && !names_no_object(removed))
            throw_store_failure(removed, "removing " + name);
    }
};

namespace {

using Shared = BucketPartialUploads::Shared;

// An append holding one upload in the bucket. Its bytes after the last part kept wait in a
// spool file until a part is full; the part then goes to the store (catch_up, away from the
// network threads), and the state records it. The network thread only ever writes the spool.
class BucketAppending final : public Appending {
public:
    BucketAppending(std::shared_ptr<Shared> shared, std::string id, BucketUploadState state, std::string etag,
                    std::string holder)
        : shared_(std::move(shared)),
          id_(std::move(id)),
          state_(std::move(state)),
          etag_(std::move(etag)),
          initial_(state_),
          holder_(std::move(holder)),
          spool_start_(state_.parts_bytes()),
          end_(spool_start_),
          hash_(take_up_hash(state_)),
          last_written_ms_(now_ms()) {
        fs::create_directories(shared_->spool);  // made again when someone removed it
        spool_ = receive_file_in(shared_->spool);
    }

    // The bytes after the parts, from the tail object, so that the spool begins where the next
    // part does.
    void fetch_tail() {
        if (state_.tail.empty()) return;
        const S3Answer got = get_object_streamed(shared_->bucket.endpoint, shared_->bucket.name,
                                                 shared_->key(state_.tail), [this](std::string_view bytes) {
                                                     write(bytes);
                                                     return true;
                                                 });
        if (got.status != 200) throw_store_failure(got, "reading a partial upload's tail");
        if (end_ != state_.upload.offset) throw std::runtime_error("the tail of partial upload " + id_ + " is cut short");
    }

    void write(std::string_view bytes) override {
        if (lost_) throw HoldLost("another request took the upload over");
        if (end_ + bytes.size() > spool_start_ + 2 * state_.part_size)
            throw std::logic_error("a partial upload's bytes were written past a part not yet sent");
        append(spool_, bytes);
        // The progress is kept at each part's end, where the next append takes it up.
        const std::uint64_t boundary = spool_start_ + state_.part_size;
        if (end_ < boundary && end_ + bytes.size() >= boundary) {
            const auto before = static_cast<std::size_t>(boundary - end_);
            hash_.update(bytes.substr(0, before));
            progress_at_boundary_ = hash_.saved();
            hash_.update(bytes.substr(before));
        } else {
            hash_.update(bytes);
        }
        end_ += bytes.size();
    }

    bool behind() override {
        return !lost_ && (spooled() >= state_.part_size || now_ms() - last_written_ms_ > RENEW_AFTER_MS);
    }

    void catch_up() override {
        if (lost_) throw HoldLost("another request took the upload over");
        while (spooled() >= state_.part_size) send_part(state_.part_size);
        if (now_ms() - last_written_ms_ > RENEW_AFTER_MS) keep(state_);
    }

    std::uint64_t end() const override { return end_; }

    // Always recorded: a whole upload's bytes must be in the bucket before its photo is
    // stored, so that a failure then leaves an upload that any server can complete.
    PartialUploadState commit(bool complete, bool) override {
        if (lost_) throw HoldLost("another request took the upload over");
        if (complete) state_.upload.length = end_;
        const bool whole = state_.upload.length && end_ == *state_.upload.length;
        // Nothing new to keep: a whole upload needs its photo's SHA-256 recorded all the same.
        if (end_ == state_.upload.offset && (!whole || !state_.photo_sha256.empty())) return state_.upload;
        while (spooled() >= state_.part_size) send_part(state_.part_size);
        if (whole && !state_.parts.empty()) {
            // The last part may be short.
            if (spooled() > 0) {
                send_part(spooled());
            } else if (state_.photo_sha256.empty()) {
                BucketUploadState next = state_;
                next.photo_sha256 = finished_hash();
                keep(next);
            }
            count_kept();
            return state_.upload;
        }
        // Nothing after the parts: the upload ends where a part does.
        if (!whole && spooled() == 0) {
            count_kept();
            return state_.upload;
        }
        // The bytes after the parts as a tail; an upload shorter than one part has no parts, and
        // its tail is the whole photo (an empty one too).
        const std::string tail = partial_upload_tail_name(id_, random_hex());
        const S3Answer put = put_object_file(shared_->bucket.endpoint, shared_->bucket.name, shared_->key(tail),
                                             spool_.path, sha256_of_file(spool_.path, spooled()));
        if (put.status != 200) throw_store_failure(put, "keeping a partial upload's tail");
        BucketUploadState next = state_;
        if (!next.tail.empty()) replaced_tails_.push_back(next.tail);
        next.tail = tail;
        next.upload.offset = end_;
        if (whole) next.photo_sha256 = finished_hash();
        try {
            keep(next);
        } catch (const HoldLost&) {
            remove_quietly(tail);
            throw;
        }
        count_kept();
        return state_.upload;
    }

    void discard() override {
        if (lost_) return;
        BucketUploadState back = initial_;
        back.next_part = state_.next_part;  // numbers once used are never used again
        back.multipart = state_.multipart;
        if (state_.tail != initial_.tail && !state_.tail.empty()) replaced_tails_.push_back(state_.tail);
        try {
            keep(back);
        } catch (const std::exception& e) {
            logger->warn("Partial upload {}: the bytes of a refused append cannot be given up: {}", id_, e.what());
        }
    }

    const std::string& id() const override { return id_; }

    // A completion that died is redone from the state: it names the photo it was storing.
    bool stored_before() override { return false; }

    void read_whole(const std::function<bool(std::string_view)>& take) override {
        const StagedPhoto staged = assemble();
        if (!staged.local_file.empty()) {
            std::ifstream in(staged.local_file, std::ios::binary);
            const std::unique_ptr<char[]> block(new char[READ_BLOCK]);
            while (in) {
                in.read(block.get(), static_cast<std::streamsize>(READ_BLOCK));
                if (!take({block.get(), static_cast<std::size_t>(in.gcount())})) return;
            }
            if (in.bad()) throw fs::filesystem_error("cannot read file", staged.local_file, std::make_error_code(std::errc::io_error));
            return;
        }
        bool refused = false;
        const S3Answer got = get_object_streamed(shared_->bucket.endpoint, shared_->bucket.name,
                                                 shared_->key(staged.name), [&](std::string_view bytes) {
                                                     refused = !take(bytes);
                                                     return !refused;
                                                 });
        if (!refused && got.status != 200) throw_store_failure(got, "reading an assembled upload");
    }

    WholeUpload take_whole() override {
        WholeUpload whole{.staged = assemble(), .sha256_hex = state_.photo_sha256};
        whole.staged->upload_id = id_;
        whole.staged->earlier_photo_name = state_.photo_name;
        whole.staged->before_try = [this](const std::string& photo_name) {
            BucketUploadState next = state_;
            next.photo_name = photo_name;
            keep(next);
        };
        return whole;
    }

    void finish(const nlohmann::ordered_json& answer) override {
        BucketUploadState done = state_;
        done.upload.answer = answer;
        done.upload.expires_ms = now_ms() + shared_->keep_untouched.count();
        done.holder.clear();
        const S3Answer put = put_object(shared_->bucket.endpoint, shared_->bucket.name,
                                        shared_->key(answered_upload_name(id_)), state_text(done));
        if (put.status != 200) throw_store_failure(put, "keeping a completed upload's answer");
        released_ = true;
        // Once the answer is kept the bytes may go: a redo finds the answer first.
        shared_->remove_object(partial_upload_state_name(id_));
        if (!state_.multipart.empty()) remove_quietly(partial_upload_name(id_));
        if (!state_.tail.empty()) remove_quietly(state_.tail);
        for (const std::string& tail : replaced_tails_) remove_quietly(tail);
    }

    void release() override {
        if (released_) return;
        released_ = true;
        if (!lost_) {
            BucketUploadState next = state_;
            next.holder.clear();
            next.held_until_ms = 0;
            next.mark = random_hex();
            try {
                if (std::optional<std::string> etag = write_state(shared_->bucket, id_, next, etag_)) {
                    etag_ = *etag;
                    state_ = std::move(next);
                }
            } catch (const std::exception& e) {
                // Its lease ends it, or the next device to ask the offset.
                logger->warn("Partial upload {}: its hold cannot be given back: {}", id_, e.what());
            }
        }
        for (const std::string& tail : replaced_tails_)
            if (tail != state_.tail) remove_quietly(tail);
        replaced_tails_.clear();
    }

private:
    static ResumableSha256 take_up_hash(const BucketUploadState& state) {
        // A whole upload's photo has its SHA-256 already; its last part may end anywhere.
        if (state.sha256_progress.empty() || !state.photo_sha256.empty()) return ResumableSha256();
        std::optional<ResumableSha256> taken = ResumableSha256::from_saved(state.sha256_progress);
        if (!taken || taken->bytes() != state.parts_bytes())
            throw std::runtime_error("the SHA-256 progress of a partial upload cannot be taken up");
        return std::move(*taken);
    }

    std::uint64_t spooled() const { return end_ - spool_start_; }

    std::string finished_hash() {
        if (!state_.photo_sha256.empty()) return state_.photo_sha256;
        if (photo_sha256_.empty()) photo_sha256_ = to_hex(hash_.finish());
        return photo_sha256_;
    }

    // The bytes kept since the last count, for the metrics.
    void count_kept() {
        count_partial_upload_bytes(state_.upload.offset - std::min(counted_until_, state_.upload.offset));
        counted_until_ = state_.upload.offset;
    }

    // Sends the spool's first `size` bytes as the next part, and records it.
    void send_part(std::uint64_t size) {
        const S3Endpoint& endpoint = shared_->bucket.endpoint;
        const std::string& bucket = shared_->bucket.name;
        const std::string key = shared_->key(partial_upload_name(id_));
        BucketUploadState next = state_;
        if (next.multipart.empty()) {
            const S3Answer created = create_multipart_upload(endpoint, bucket, key);
            if (created.status != 200) throw_store_failure(created, "beginning a multipart upload");
            next.multipart = created.upload_id;
        }
        if (next.next_part > MAX_PART_NUMBER)
            throw std::runtime_error("partial upload " + id_ + " has no part number left");
        const S3Answer sent = upload_part_file(endpoint, bucket, key, next.multipart, next.next_part, spool_.path, 0,
                                               size, sha256_of_file(spool_.path, size));
        if (sent.status != 200) throw_store_failure(sent, "sending a part of a partial upload");
        next.parts.push_back({next.next_part, sent.etag});
        ++next.next_part;
        next.upload.offset = spool_start_ + size;
        if (!next.tail.empty()) {
            replaced_tails_.push_back(next.tail);
            next.tail.clear();
        }
        if (size == state_.part_size) next.sha256_progress = progress_at_boundary_;
        if (next.upload.whole()) next.photo_sha256 = finished_hash();
        keep(next);
        drop_sent(size);
    }

    // The spool without its first `sent` bytes, which a part now holds.
    void drop_sent(std::uint64_t sent) {
        ReceivedFile rest = receive_file_in(shared_->spool);
        if (spooled() > sent) {
            std::ifstream in(spool_.path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(sent));
            const std::unique_ptr<char[]> block(new char[READ_BLOCK]);
            for (std::uint64_t left = spooled() - sent; left > 0;) {
                const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(left, READ_BLOCK));
                in.read(block.get(), wanted);
                if (in.gcount() != wanted)
                    throw fs::filesystem_error("cannot read file", spool_.path, std::make_error_code(std::errc::io_error));
                append(rest, {block.get(), static_cast<std::size_t>(wanted)});
                left -= static_cast<std::uint64_t>(wanted);
            }
        }
        spool_ = std::move(rest);
        spool_start_ += sent;
        progress_at_boundary_.clear();
    }

    // Writes `next` over the version this append holds, renewing its hold.
    void keep(BucketUploadState next) {
        const std::int64_t now = now_ms();
        next.holder = holder_;
        next.held_until_ms = now + lease_for(next);
        next.upload.expires_ms = now + shared_->keep_untouched.count();
        const std::optional<std::string> etag = write_state(shared_->bucket, id_, next, etag_);
        if (!etag) {
            lost_ = true;
            throw HoldLost("another request took the upload over");
        }
        etag_ = *etag;
        state_ = std::move(next);
        last_written_ms_ = now;
    }

    // The whole photo as an object: the parts assembled under ".uploads/<id>", or the tail of
    // an upload shorter than a part. Redone after a crash, assembling finds it done.
    StagedPhoto assemble() {
        StagedPhoto staged{.bytes = *state_.upload.length};
        // The spool holds the whole photo still when this append received all of it.
        if (state_.parts.empty() && spool_start_ == 0 && spooled() == staged.bytes) staged.local_file = spool_.path;
        if (state_.parts.empty()) {
            staged.name = state_.tail;
            return staged;
        }
        staged.name = partial_upload_name(id_);
        const S3Endpoint& endpoint = shared_->bucket.endpoint;
        const std::string key = shared_->key(staged.name);
        // The hold lasts the copy that follows.
        keep(state_);
        const S3Answer done = complete_multipart_upload(endpoint, shared_->bucket.name, key, state_.multipart, state_.parts);
        if (done.status == 200) return staged;
        // Completed already by a try that died: the assembled object is there.
        const S3Answer there = head_object(endpoint, shared_->bucket.name, key);
        if (there.status == 200) return staged;
        throw_store_failure(done, "assembling a partial upload");
    }

    void remove_quietly(const std::string& name) {
        try {
            shared_->remove_object(name);
        } catch (const std::exception& e) {
            // The sweep removes what no upload names.
            logger->warn("Partial upload {}: {} cannot be removed yet: {}", id_, name, e.what());
        }
    }

    std::shared_ptr<Shared> shared_;
    const std::string id_;
    BucketUploadState state_;  // as the bucket holds it
    std::string etag_;
    const BucketUploadState initial_;  // as it was when the append began
    const std::string holder_;
    ReceivedFile spool_;
    std::uint64_t spool_start_;  // the upload's offset of the spool's first byte
    std::uint64_t end_;
    ResumableSha256 hash_;  // of every byte up to end_
    std::string progress_at_boundary_;
    std::string photo_sha256_;
    std::vector<std::string> replaced_tails_;  // removed once the append ends
    std::int64_t last_written_ms_;
    std::uint64_t counted_until_ = initial_.upload.offset;
    bool lost_ = false;
    bool released_ = false;
};

}  // namespace

BucketPartialUploads::BucketPartialUploads(S3Bucket bucket, fs::path spool, std::chrono::milliseconds keep_untouched,
                                           std::uint64_t max_bytes, std::size_t max_in_progress, bool sweep)
    : shared_(std::make_shared<Shared>()) {
    shared_->bucket = std::move(bucket);
    shared_->spool = std::move(spool);
    shared_->keep_untouched = keep_untouched;
    shared_->max_bytes = max_bytes;
    shared_->max_in_progress = max_in_progress;
    if (sweep) sweeper_ = std::thread([this] { sweep_until_stopped(); });
}

BucketPartialUploads::~BucketPartialUploads() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

PartialUploads::Start BucketPartialUploads::create(const std::string& id, const std::string& protocol,
                                                   std::optional<std::uint64_t> length, nlohmann::ordered_json request) {
    Shared& shared = *shared_;
    if (shared.in_progress_at_sweep + shared.created_since_sweep >= shared.max_in_progress)
        return {.problem = PartialProblem::too_many};
    const std::optional<std::uint64_t> part_size = part_size_for(length.value_or(shared.max_bytes));
    if (!part_size) return {.problem = PartialProblem::too_long};
    BucketUploadState state{.upload = {.protocol = protocol, .length = length, .request = std::move(request)},
                            .part_size = *part_size};
    const std::string holder = random_hex();
    state.holder = holder;
    state.held_until_ms = now_ms() + HOLD_LEASE.count();
    state.upload.expires_ms = now_ms() + shared.keep_untouched.count();
    const std::optional<std::string> etag = write_state(shared.bucket, id, state, {});
    if (!etag) throw std::runtime_error("a new partial upload's id " + id + " is taken");
    ++shared.created_since_sweep;
    PartialUploadState upload = state.upload;
    return {.state = std::move(upload),
            .appending = std::make_unique<BucketAppending>(shared_, id, std::move(state), *etag, holder)};
}

PartialUploads::Lookup BucketPartialUploads::look_up(const std::string& id) {
    if (!is_upload_id(id)) return {.problem = PartialProblem::unknown};
    const auto deadline = Clock::now() + HOLD_WAIT;
    for (;;) {
        std::optional<ReadState> read = read_state(shared_->bucket, id);
        if (!read) return {.problem = PartialProblem::unknown};
        BucketUploadState& state = read->state;
        const std::int64_t now = now_ms();
        if (state.upload.expires_ms <= now) return {.problem = PartialProblem::expired, .state = state.upload};
        // A whole upload's hold is a completion at work: only its lease ends it.
        if (read->answered || !state.held(now) || state.upload.whole()) return {.state = state.upload};
        // An append that is alive lets go of its hold as it ends: one cut off is given a
        // moment to keep what it received, so that the offset told is the furthest one.
        if (Clock::now() < deadline) {
            std::this_thread::sleep_for(HOLD_LOOK_INTERVAL);
            continue;
        }
        state.holder.clear();
        state.held_until_ms = 0;
        ++state.next_part;  // the append that held it may still be sending under that number
        if (write_state(shared_->bucket, id, state, read->etag)) return {.state = state.upload};
    }
}

PartialUploads::Start BucketPartialUploads::start_append(const std::string& id, std::uint64_t offset,
                                                         std::optional<std::uint64_t> bytes) {
    if (!is_upload_id(id)) return {.problem = PartialProblem::unknown};
    for (;;) {
        std::optional<ReadState> read = read_state(shared_->bucket, id);
        if (!read) return {.problem = PartialProblem::unknown};
        BucketUploadState& state = read->state;
        const PartialUploadState& upload = state.upload;
        const std::int64_t now = now_ms();
        if (upload.expires_ms <= now) return {.problem = PartialProblem::expired, .state = upload};
        if (upload.answer) return {.state = upload};
        if (state.held(now)) return {.problem = PartialProblem::held, .state = upload};
        if (offset != upload.offset) return {.problem = PartialProblem::wrong_offset, .state = upload};
        if (bytes && upload.length && *bytes > *upload.length - offset)
            return {.problem = PartialProblem::too_long, .state = upload};
        // A hold nobody gave back: its append may still be sending a part under that number.
        if (!state.holder.empty()) ++state.next_part;
        const std::string holder = random_hex();
        state.holder = holder;
        state.held_until_ms = now + lease_for(state);
        state.upload.expires_ms = now + shared_->keep_untouched.count();
        const std::optional<std::string> etag = write_state(shared_->bucket, id, state, read->etag);
        if (!etag) continue;  // changed meanwhile: looked at again
        PartialUploadState kept = state.upload;
        auto appending = std::make_unique<BucketAppending>(shared_, id, std::move(state), *etag, holder);
        try {
            appending->fetch_tail();
        } catch (...) {
            appending->release();
            throw;
        }
        return {.state = std::move(kept), .appending = std::move(appending)};
    }
}

std::optional<PartialProblem> BucketPartialUploads::remove(const std::string& id) {
    if (!is_upload_id(id)) return PartialProblem::unknown;
    const std::optional<ReadState> read = read_state(shared_->bucket, id);
    if (!read) return PartialProblem::unknown;
    const BucketUploadState& state = read->state;
    Shared& shared = *shared_;
    if (read->answered) {
        shared.remove_object(answered_upload_name(id));
        return std::nullopt;
    }
    // The state first: an append still at work then fails its next write and stops.
    shared.remove_object(partial_upload_state_name(id));
    if (!state.multipart.empty()) {
        const S3Answer aborted = abort_multipart_upload(shared.bucket.endpoint, shared.bucket.name,
                                                        shared.key(partial_upload_name(id)), state.multipart);
        if (aborted.status >= 300 && !names_no_object(aborted)) throw_store_failure(aborted, "aborting a multipart upload");
    }
    if (!state.tail.empty()) shared.remove_object(state.tail);
    return std::nullopt;
}

std::size_t BucketPartialUploads::sweep(std::int64_t now, std::size_t batch) {
    Shared& shared = *shared_;
    const S3Endpoint& endpoint = shared.bucket.endpoint;
    const std::string& bucket = shared.bucket.name;
    const std::int64_t keep = shared.keep_untouched.count();
    const std::string folder = shared.key(std::string(PARTIAL_UPLOADS_FOLDER));
    // What the listing holds of each upload: when its state was written last, and its other
    // objects. Listed whole before anything goes, since an upload's names sort apart.
    struct Listed {
        std::optional<std::int64_t> state_written_ms;
        std::vector<std::pair<std::string, std::int64_t>> others;  // layout name, written
    };
    std::map<std::string, Listed> listed;
    const auto id_of = [&shared](const std::string& key, std::string_view below) -> std::optional<std::string> {
        const std::string rest = key.substr(std::min(key.size(), shared.bucket.prefix.size() + below.size()));
        std::string id = rest.substr(0, rest.find('.'));
        if (!is_upload_id(id)) return std::nullopt;  // not an object of this server's
        return id;
    };
    std::string token;
    do {
        const ObjectListing page = list_objects(endpoint, bucket, folder, token);
        if (page.answer.status != 200) throw_store_failure(page.answer, "listing partial uploads");
        for (const ListedObject& object : page.objects) {
            const std::optional<std::string> id = id_of(object.key, PARTIAL_UPLOADS_FOLDER);
            if (!id) continue;
            const std::string name = object.key.substr(shared.bucket.prefix.size());
            if (name == partial_upload_state_name(*id))
                listed[*id].state_written_ms = object.last_modified_ms;
            else
                listed[*id].others.emplace_back(name, object.last_modified_ms);
        }
        token = page.next_token;
    } while (!token.empty());

    std::size_t in_progress = 0, removed = 0, orphans = 0;
    for (const auto& [id, upload] : listed) {
        if (upload.state_written_ms) {
            ++in_progress;
            // A state is written with every touch: one written less than its keeping time ago
            // has not expired, and any other is read to be sure.
            if (removed == batch || *upload.state_written_ms + keep > now) continue;
            const std::optional<ReadState> read = read_state(shared.bucket, id);
            if (!read || read->answered || read->state.upload.expires_ms > now || read->state.held(now)) continue;
            remove(id);
            ++removed;
            --in_progress;
        } else {
            // Left by an append that died, or by a removal that did not finish.
            for (const auto& [name, written] : upload.others) {
                if (orphans == batch || written + keep > now) continue;
                shared.remove_object(name);
                ++orphans;
            }
        }
    }
    const std::string answered = shared.key(std::string(ANSWERED_UPLOADS_FOLDER));
    std::size_t answers = 0;
    token.clear();
    do {
        const ObjectListing page = list_objects(endpoint, bucket, answered, token);
        if (page.answer.status != 200) throw_store_failure(page.answer, "listing completed uploads");
        for (const ListedObject& object : page.objects) {
            if (answers == batch || object.last_modified_ms + keep > now || !id_of(object.key, ANSWERED_UPLOADS_FOLDER))
                continue;
            shared.remove_object(object.key.substr(shared.bucket.prefix.size()));
            ++answers;
        }
        token = answers < batch ? page.next_token : std::string();
    } while (!token.empty());
    // Multipart uploads whose state never was written or is gone: the bucket's lifecycle rule
    // would abort them too, some days later.
    std::string key_marker, upload_marker;
    std::size_t aborted = 0;
    do {
        const UploadListing page = list_multipart_uploads(endpoint, bucket, folder, key_marker, upload_marker);
        if (page.answer.status != 200) throw_store_failure(page.answer, "listing multipart uploads");
        for (const ListedUpload& multipart : page.uploads) {
            const std::optional<std::string> id = id_of(multipart.key, PARTIAL_UPLOADS_FOLDER);
            if (!id || aborted == batch || multipart.initiated_ms + keep > now) continue;
            if (const auto found = listed.find(*id); found != listed.end() && found->second.state_written_ms) continue;
            const S3Answer done = abort_multipart_upload(endpoint, bucket, multipart.key, multipart.upload_id);
            if (done.status >= 300 && !names_no_object(done)) throw_store_failure(done, "aborting a multipart upload");
            ++aborted;
        }
        key_marker = page.next_key_marker;
        upload_marker = page.next_upload_id_marker;
    } while (!key_marker.empty() || !upload_marker.empty());

    shared.in_progress_at_sweep = in_progress;
    shared.created_since_sweep = 0;
    set_partial_uploads_in_progress(in_progress);
    if (orphans + answers + aborted > 0)
        logger->info("Partial uploads: {} objects and {} multipart uploads that no upload names removed, {} answers "
                     "expired", orphans, aborted, answers);
    return removed;
}

void BucketPartialUploads::sweep_until_stopped() {
    const auto interval = std::clamp(shared_->keep_untouched / 4, std::chrono::milliseconds(1000),
                                     std::chrono::milliseconds(60000));
    bool failing = false;
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        hold.unlock();
        try {
            std::size_t removed = 0;
            for (std::size_t round = EXPIRED_BATCH; round == EXPIRED_BATCH;) removed += round = sweep(now_ms(), EXPIRED_BATCH);
            if (removed > 0) {
                count_partial_uploads_expired(removed);
                logger->info("Removed {} partial uploads not touched for {} minutes", removed,
                             std::chrono::duration_cast<std::chrono::minutes>(shared_->keep_untouched).count());
            }
            failing = false;
        } catch (const std::exception& e) {
            // Said once while it lasts: the store's absence is logged by the uploads it refuses.
            if (!std::exchange(failing, true)) logger->warn("Partial uploads cannot be swept: {}", e.what());
        }
        hold.lock();
        wake_.wait_for(hold, interval, [this] { return stopping_; });
    }
}

}  // namespace mirrovane
