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
// The most bytes past a full part an append is handed before that part is sent: the HTTP layer
// asks behind() after each piece of the body, and a piece is a chunk of 256 KiB at most.
constexpr std::size_t MAX_CARRIED_BYTES = 1 << 20;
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

// An append holding one upload in the bucket. The bytes after the last full part wait in a
// spool file until a part is full; the part then goes to the store (catch_up, away from the
// network threads) under a name of its own, and the state records it. When the append ends,
// the bytes after the full parts go as one shorter part. The network thread only ever writes
// the spool.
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
          spool_start_(state_.full_parts_bytes()),
          end_(spool_start_),
          hash_(take_up_hash(state_)),
          last_written_ms_(now_ms()) {
        fs::create_directories(shared_->spool);  // made again when someone removed it
        spool_ = receive_file_in(shared_->spool);
    }

    // The bytes of a shorter last part, so that the spool begins where the next full part does.
    // A whole upload takes no more bytes: its completion reads its parts where they are.
    void fetch_short_part() {
        const std::vector<std::pair<std::string, std::uint64_t>> pieces = state_.pieces();
        if (state_.upload.whole() || pieces.empty() || pieces.back().second == state_.part_size) return;
        const S3Answer got = get_object_streamed(shared_->bucket.endpoint, shared_->bucket.name,
                                                 shared_->key(pieces.back().first), [this](std::string_view bytes) {
                                                     write(bytes);
                                                     return true;
                                                 });
        if (got.status != 200) throw_store_failure(got, "reading a part of a partial upload");
        if (end_ != state_.upload.offset) throw std::runtime_error("a part of partial upload " + id_ + " is cut short");
        made_or_replaced_.push_back(pieces.back().first);
    }

    void write(std::string_view bytes) override {
        if (lost_) throw HoldLost("another request took the upload over");
        // A full part is sent before the next is begun: the few bytes past it wait in memory.
        const std::uint64_t boundary = spool_start_ + state_.part_size;
        if (end_ + bytes.size() > boundary + MAX_CARRIED_BYTES)
            throw std::logic_error("a partial upload's bytes were written past a part not yet sent");
        if (end_ < boundary) {
            const auto before = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), boundary - end_));
            append(spool_, bytes.substr(0, before));
            spool_hash_.update(bytes.substr(0, before));
            hash_.update(bytes.substr(0, before));
            // The progress at a part's end is where the next append takes it up.
            if (end_ + before == boundary) progress_at_boundary_ = hash_.saved();
            end_ += before;
            bytes.remove_prefix(before);
        }
        if (bytes.empty()) return;
        carried_.append(bytes);
        hash_.update(bytes);
        end_ += bytes.size();
    }

    bool behind() override {
        return !lost_ && (spooled() >= state_.part_size || now_ms() - last_written_ms_ > RENEW_AFTER_MS);
    }

    void catch_up() override {
        if (lost_) throw HoldLost("another request took the upload over");
        while (spooled() >= state_.part_size) send_full_part();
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
        while (spooled() >= state_.part_size) send_full_part();
        BucketUploadState next = state_;
        std::string made;
        if (spooled() > 0) {
            // The shorter part replaces the one the state named, if any.
            made = partial_upload_part_name(id_, random_hex());
            const S3Answer put = put_object_file(shared_->bucket.endpoint, shared_->bucket.name, shared_->key(made),
                                                 spool_.path, sha256_of_file(spool_.path, spooled()));
            if (put.status != 200) throw_store_failure(put, "keeping a part of a partial upload");
            made_or_replaced_.push_back(made);
            if (next.parts.size() > next.full_parts_bytes() / next.part_size) next.parts.pop_back();
            next.parts.push_back(made);
            next.upload.offset = end_;
        }
        if (whole) next.photo_sha256 = finished_hash();
        keep(next);
        count_kept();
        return state_.upload;
    }

    void discard() override {
        if (lost_) return;
        try {
            keep(initial_);
        } catch (const std::exception& e) {
            logger->warn("Partial upload {}: the bytes of a refused append cannot be given up: {}", id_, e.what());
        }
    }

    const std::string& id() const override { return id_; }

    // A completion that died is redone from the state: it names the photo it was storing.
    bool stored_before() override { return false; }

    void read_whole(const std::function<bool(std::string_view)>& take) override {
        const StagedPhoto staged = staged_photo();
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
        for (const auto& [name, size] : staged.pieces) {
            bool refused = false;
            const S3Answer got = get_object_streamed(shared_->bucket.endpoint, shared_->bucket.name, shared_->key(name),
                                                     [&](std::string_view bytes) {
                                                         refused = !take(bytes);
                                                         return !refused;
                                                     });
            if (refused) return;
            if (got.status != 200) throw_store_failure(got, "reading a part of a partial upload");
        }
    }

    WholeUpload take_whole() override {
        return {.staged = recording_names(staged_photo()), .sha256_hex = state_.photo_sha256};
    }

    std::optional<StagedPhoto> staged_from(const fs::path& file, std::uint64_t bytes) override {
        return recording_names(StagedPhoto{
            .bytes = bytes, .local_file = file, .upload_id = id_, .earlier_photo_name = state_.photo_name});
    }

    void finish(const nlohmann::ordered_json& answer) override {
        BucketUploadState done = state_;
        done.upload.answer = answer;
        done.upload.expires_ms = now_ms() + shared_->keep_untouched.count();
        done.holder.clear();
        done.parts.clear();
        const S3Answer put = put_object(shared_->bucket.endpoint, shared_->bucket.name,
                                        shared_->key(answered_upload_name(id_)), state_text(done));
        if (put.status != 200) throw_store_failure(put, "keeping a completed upload's answer");
        released_ = true;
        // Once the answer is kept the bytes may go: a request about the upload finds the answer.
        shared_->remove_object(partial_upload_state_name(id_));
        for (const std::string& part : state_.parts) remove_quietly(part);
        for (const std::string& part : made_or_replaced_) remove_quietly(part);
    }

    void release() override {
        if (released_) return;
        released_ = true;
        if (!lost_) {
            BucketUploadState next = state_;
            next.holder.clear();
            next.held_until_ms = 0;
            try {
                state_clear_ = false;
                if (std::optional<std::string> etag = write_state(shared_->bucket, id_, next, etag_)) {
                    etag_ = *etag;
                    state_ = std::move(next);
                    state_clear_ = true;
                }
            } catch (const std::exception& e) {
                // Its lease ends it, or the next device to ask the offset.
                logger->warn("Partial upload {}: its hold cannot be given back: {}", id_, e.what());
            }
        }
        remove_unnamed_parts();
    }

private:
    static ResumableSha256 take_up_hash(const BucketUploadState& state) {
        // A whole upload's photo has its SHA-256 already.
        if (state.sha256_progress.empty() || !state.photo_sha256.empty()) return ResumableSha256();
        std::optional<ResumableSha256> taken = ResumableSha256::from_saved(state.sha256_progress);
        if (!taken || taken->bytes() != state.full_parts_bytes())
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

    // Sends the spool, a full part, under a new name, and records it; the bytes past it begin
    // the next spool.
    void send_full_part() {
        const std::string name = partial_upload_part_name(id_, random_hex());
        const S3Answer sent = put_object_file(shared_->bucket.endpoint, shared_->bucket.name, shared_->key(name),
                                              spool_.path, to_hex(spool_hash_.finish()));
        if (sent.status != 200) throw_store_failure(sent, "sending a part of a partial upload");
        made_or_replaced_.push_back(name);
        BucketUploadState next = state_;
        if (next.parts.size() > next.full_parts_bytes() / next.part_size) next.parts.pop_back();
        next.parts.push_back(name);
        next.upload.offset = spool_start_ + state_.part_size;
        next.sha256_progress = progress_at_boundary_;
        if (next.upload.whole()) next.photo_sha256 = finished_hash();
        keep(next);
        ReceivedFile next_spool = receive_file_in(shared_->spool);
        append(next_spool, carried_);
        spool_ = std::move(next_spool);
        spool_hash_ = Hasher(HashAlgorithm::sha256);
        spool_hash_.update(carried_);
        carried_ = std::string();  // its memory too: an append may wait long for its next part
        spool_start_ += state_.part_size;
        progress_at_boundary_.clear();
    }

    // Removes what this append made or replaced and the upload does not name. The state is read
    // again first unless this append's last write of it was clearly answered: a write whose
    // answer was lost may have landed, and another append may have gone on from it since.
    // Whatever cannot be told is left to the sweep.
    void remove_unnamed_parts() {
        std::vector<std::string> unnamed;
        for (const std::string& part : made_or_replaced_)
            if (std::find(state_.parts.begin(), state_.parts.end(), part) == state_.parts.end()) unnamed.push_back(part);
        made_or_replaced_.clear();
        if (unnamed.empty()) return;
        if (!state_clear_) {
            try {
                const std::optional<ReadState> read = read_state(shared_->bucket, id_);
                if (read && !read->answered)
                    std::erase_if(unnamed, [&read](const std::string& part) {
                        return std::find(read->state.parts.begin(), read->state.parts.end(), part) !=
                               read->state.parts.end();
                    });
            } catch (const std::exception& e) {
                logger->warn("Partial upload {}: its parts are left to the sweep: {}", id_, e.what());
                return;
            }
        }
        for (const std::string& part : unnamed) remove_quietly(part);
    }

    // A whole upload's photo with each name it tries recorded in the state, before the try.
    StagedPhoto recording_names(StagedPhoto staged) {
        staged.before_try = [this](const std::string& photo_name) {
            BucketUploadState next = state_;
            next.photo_name = photo_name;
            keep(next);
        };
        return staged;
    }

    // Writes `next` over the version this append holds, renewing its hold.
    void keep(BucketUploadState next) {
        const std::int64_t now = now_ms();
        next.holder = holder_;
        next.held_until_ms = now + lease_for(next);
        next.upload.expires_ms = now + shared_->keep_untouched.count();
        state_clear_ = false;
        const std::optional<std::string> etag = write_state(shared_->bucket, id_, next, etag_);
        if (!etag) {
            lost_ = true;
            throw HoldLost("another request took the upload over");
        }
        etag_ = *etag;
        state_ = std::move(next);
        state_clear_ = true;
        last_written_ms_ = now;
    }

    // The whole photo in its parts, or in the spool when this append received all of it.
    StagedPhoto staged_photo() {
        StagedPhoto staged{.bytes = *state_.upload.length, .upload_id = id_, .earlier_photo_name = state_.photo_name};
        for (const auto& [name, size] : state_.pieces()) staged.pieces.push_back({name, size});
        if (spool_start_ == 0 && spooled() == staged.bytes && carried_.empty()) staged.local_file = spool_.path;
        return staged;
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
    ReceivedFile spool_;       // the bytes from spool_start_ on, up to a part's end
    std::string carried_;      // the bytes past that end, until the part is sent
    Hasher spool_hash_{HashAlgorithm::sha256};
    std::uint64_t spool_start_;  // the upload's offset of the spool's first byte
    std::uint64_t end_;
    ResumableSha256 hash_;  // of every byte up to end_
    std::string progress_at_boundary_;
    std::string photo_sha256_;
    // Parts this append sent or found replaced: removed at its end unless the upload names them.
    std::vector<std::string> made_or_replaced_;
    std::int64_t last_written_ms_;
    std::uint64_t counted_until_ = initial_.upload.offset;
    bool lost_ = false;
    bool released_ = false;
    bool state_clear_ = true;  // the bucket holds state_: this append's last write of it was answered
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
        const std::string holder = random_hex();
        state.holder = holder;
        state.held_until_ms = now + lease_for(state);
        state.upload.expires_ms = now + shared_->keep_untouched.count();
        const std::optional<std::string> etag = write_state(shared_->bucket, id, state, read->etag);
        if (!etag) continue;  // changed meanwhile: looked at again
        PartialUploadState kept = state.upload;
        auto appending = std::make_unique<BucketAppending>(shared_, id, std::move(state), *etag, holder);
        try {
            appending->fetch_short_part();
        } catch (...) {
            appending->release();
            throw;
        }
        return {.state = std::move(kept), .appending = std::move(appending)};
    }
}

std::uint64_t BucketPartialUploads::room_for(std::optional<std::uint64_t> body_bytes) {
    const std::uint64_t part = part_size_for(shared_->max_bytes).value_or(MAX_PART_BYTES);
    return part + std::min<std::uint64_t>(body_bytes.value_or(MAX_CARRIED_BYTES), MAX_CARRIED_BYTES);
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
    // The state first: an append still at work then fails its next write and stops, and the
    // parts it sends meanwhile are swept once no upload names them.
    shared.remove_object(partial_upload_state_name(id));
    for (const std::string& part : state.parts) shared.remove_object(part);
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
    shared.in_progress_at_sweep = in_progress;
    shared.created_since_sweep = 0;
    set_partial_uploads_in_progress(in_progress);
    if (orphans + answers > 0)
        logger->info("Partial uploads: {} parts that no upload names removed, {} answers expired", orphans, answers);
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
            // Said once while it lasts: the store's absence is logged by the uploads it refuses,
            // and a stop aborts the store's requests on purpose.
            hold.lock();
            if (!stopping_ && !std::exchange(failing, true)) logger->warn("Partial uploads cannot be swept: {}", e.what());
            hold.unlock();
        }
        hold.lock();
        wake_.wait_for(hold, interval, [this] { return stopping_; });
    }
}

}  // namespace mirrovane
