/*
 * Keeps each partial upload as two files in one folder, its bytes under the id and its state under
 * the id with .json, beside an entry in memory. create and start_append hand out a
 * FolderAppending, whose writes run ahead of the recorded offset until a commit flushes them and
 * moves it; take_whole then passes the finished file on, and finish records the answer. look_up
 * and remove end a running hold by moving the upload's generation on. A thread removes expired
 * uploads. Where both locks are held at once, lock_ is taken before the upload's own.
 */
#include "store/folder_partial_uploads.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "platform/hash.hpp"
#include "text/json_text.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STATE_SUFFIX = ".json";

// Throws when the file cannot be opened. An empty file gives an empty string instead, since the
// failed insertion marks `text` and not `in`; the caller's JSON parser then refuses it.
std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    return std::move(text).str();
}

// A missing file counts as 0 bytes, so an upload at offset 0 whose data file does not exist yet
// needs no truncating in start_append.
std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The sweep's pace: often enough that an expired upload goes within a minute, or within a
// fraction of a short keeping time.
std::chrono::milliseconds sweep_interval(std::chrono::milliseconds keep_untouched) {
    // Keeping for 60 s sweeps every 15 s; an hour would give 15 minutes and is capped at 20 s; 100
    // ms would give 25 ms and is raised to 50 ms.
    return std::clamp(keep_untouched / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(20000));
}

}  // namespace

// Shared by the map and by the appends, so it outlives its removal from the map for as long as an
// append or a running call still refers to it. Once it is in the map, its lock guards everything
// below it.
struct FolderAppending::Upload {
    std::string id;
    std::mutex lock;
    PartialUploadState state;     // as it stands on stable storage
    std::uint64_t generation = 0; // moves on each time a hold begins or ends
    FolderAppending* holder = nullptr;
    // Set under the lock before the map entry goes: a call that found the upload earlier and
    // waited for the lock learns from it that the upload is gone.
    bool removed = false;
};

// ---- FolderAppending -----------------------------------------------------------------------------

FolderAppending::FolderAppending(FolderPartialUploads& uploads, std::shared_ptr<Upload> upload, std::uint64_t generation)
    : uploads_(uploads), upload_(std::move(upload)), generation_(generation), end_(upload_->state.offset) {}

// Waits for any look_up or remove that is using this object through `holder`, then clears the
// pointer so that none can reach it afterwards. A hold that was already ended, or passed to a
// newer append, is left alone. Bytes not committed are not recorded here; the next start_append
// cuts them off.
FolderAppending::~FolderAppending() {
    const std::lock_guard<std::mutex> hold(upload_->lock);
    if (upload_->holder == this) {
        upload_->holder = nullptr;
        ++upload_->generation;
    }
}

// generation_ is fixed when the append begins. If it is 1 and look_up ends the hold, the upload's
// becomes 2, and each later write throws before it touches a file that another append may by then
// be writing.
void FolderAppending::write(std::string_view bytes) {
    const std::lock_guard<std::mutex> hold(upload_->lock);
    if (upload_->generation != generation_) throw HoldLost("the upload's offset was asked meanwhile");
    write_behind(out_, bytes, data_path());
    end_ += bytes.size();
}

std::uint64_t FolderAppending::end() const { return end_; }

// Needs upload_->lock held by the caller: commit takes it first, and look_up calls this directly
// because it already has the lock, which is not recursive. The bytes are flushed before the state
// that counts them is written, so a durable state never names an offset whose bytes could still be
// lost.
PartialUploadState FolderAppending::commit_held(bool complete, bool record) {
    if (end_ > upload_->state.offset) flush_to_disk(out_, data_path());
    PartialUploadState state = upload_->state;
    state.offset = end_;
    if (complete) state.length = end_;
    state.expires_ms = now_ms() + uploads_.keep_untouched_.count();
    // Comes before the change in memory: if it throws, upload_->state keeps the old offset, and a
    // later commit flushes and records the same bytes again.
    if (record) uploads_.write_state(id(), state, true);
    count_partial_upload_bytes(end_ - upload_->state.offset);
    upload_->state = state;
    return state;
}

PartialUploadState FolderAppending::commit(bool complete, bool record) {
    const std::lock_guard<std::mutex> hold(upload_->lock);
    if (upload_->generation != generation_) throw HoldLost("the upload's offset was asked meanwhile");
    return commit_held(complete, record);
}

// Drops what was written since the last commit and leaves the append usable: with 300 bytes
// committed and 450 written, the file is cut to 300 and writing goes on from there. The file is
// closed before it is resized and opened anew after. With the hold lost it does nothing, since the
// file may belong to another append.
void FolderAppending::discard() {
    const std::lock_guard<std::mutex> hold(upload_->lock);
    if (upload_->generation != generation_) return;
    out_ = OutFile{};
    fs::resize_file(data_path(), upload_->state.offset);
    out_ = open_for_append(data_path());
    end_ = out_.written = upload_->state.offset;
}

fs::path FolderAppending::data_path() const { return uploads_.data_path(id()); }

const std::string& FolderAppending::id() const { return upload_->id; }

// The data file is moved away when its photo is kept, so its absence means that an earlier process
// stored the photo but did not record the answer. start_append opens no file in that case.
bool FolderAppending::stored_before() { return !fs::exists(data_path()); }

void FolderAppending::read_whole(const std::function<bool(std::string_view)>& take) {
    std::ifstream in(data_path(), std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", data_path(), std::make_error_code(std::errc::io_error));
    const std::unique_ptr<char[]> chunk(new char[1 << 20]);
    // The last read ends short and sets the end-of-file state, which stops the loop. A file of
    // exactly 3 MiB gives three full chunks and then an empty one, so `take` must accept an empty
    // view.
    while (in) {
        in.read(chunk.get(), 1 << 20);
        if (!take(std::string_view(chunk.get(), static_cast<std::size_t>(in.gcount())))) return;
    }
    if (in.bad()) throw fs::filesystem_error("cannot read file", data_path(), std::make_error_code(std::errc::io_error));
}

WholeUpload FolderAppending::take_whole() {
    const std::lock_guard<std::mutex> hold(upload_->lock);
    if (upload_->generation != generation_) throw HoldLost("the upload's offset was asked meanwhile");
    WholeUpload whole;
    whole.file.emplace();
    whole.file->path = data_path();
    // Only the open file moves out. The hold and its generation stay, so that finish can still
    // record the answer, unless look_up or remove ends the hold in between.
    whole.file->out = std::move(out_);
    return whole;
}

void FolderAppending::finish(const nlohmann::ordered_json& answer) {
    const std::lock_guard<std::mutex> hold(upload_->lock);
    if (upload_->generation != generation_) throw HoldLost("the upload's offset was asked meanwhile");
    PartialUploadState state = upload_->state;
    state.answer = answer;
    state.expires_ms = now_ms() + uploads_.keep_untouched_.count();
    // Not flushed: its photo is, and so is its bytes' absence, which a restart takes for an
    // answer lost (see take_up_earlier_uploads).
    uploads_.write_state(id(), state, false);
    // From here on the upload has an answer, so remove will not call closed() a second time for
    // it.
    upload_->state = std::move(state);
    uploads_.closed();
    out_ = OutFile{};
    std::error_code ignored;  // moved away already when the photo was kept
    fs::remove(data_path(), ignored);
}

// ---- FolderPartialUploads ------------------------------------------------------------------------

FolderPartialUploads::FolderPartialUploads(fs::path folder, std::chrono::milliseconds keep_untouched, std::size_t max_in_progress)
    : folder_(std::move(folder)), keep_untouched_(keep_untouched), max_in_progress_(max_in_progress) {
    // Runs before the sweeper starts, and so may fill uploads_ without taking lock_.
    take_up_earlier_uploads();
    sweeper_ = std::thread([this] { sweep_until_stopped(); });
}

// The folder is made by the first upload, as the upload root is: a server that never receives
// one leaves no trace.
void FolderPartialUploads::take_up_earlier_uploads() {
    std::error_code ec;
    if (!fs::is_directory(folder_, ec)) return;
    remove_abandoned_files(folder_, ".", ".tmp");
    const std::int64_t now = now_ms();
    // Judged only after the loop, because a folder is listed in no particular order and a data
    // file may come before the state that names it.
    std::vector<fs::path> data_files;
    std::size_t taken_up = 0, dropped = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
        const std::string name = to_utf8(entry.path().filename());
        if (name.size() <= STATE_SUFFIX.size() || !name.ends_with(STATE_SUFFIX)) {
            data_files.push_back(entry.path());
            continue;
        }
        const std::string id = name.substr(0, name.size() - STATE_SUFFIX.size());
        std::optional<PartialUploadState> state;
        try {
            state = partial_upload_state_of(nlohmann::ordered_json::parse(read_whole_file(entry.path())));
        } catch (const std::exception& e) {
            logger->warn("Partial upload {} cannot be read and is dropped: {}", id, e.what());
        }
        if (!state || state->expires_ms <= now) {
            fs::remove(entry.path());
            fs::remove(data_path(id));
            ++dropped;
            continue;
        }
        if (!state->answer && !fs::exists(data_path(id))) {
            // Its bytes, made durable with its creation, went to their photo's name; the process
            // died before its answer was written. The photo is stored once; its name is lost.
            state->answer = nlohmann::ordered_json{{"status", 410},
                                                   {"body", {{"error", "upload stored, its answer lost"}}},
                                                   {"headers", nlohmann::ordered_json::object()}};
            // Its last offset recorded may be older than its end: a device must not send more.
            state->offset = state->length.value_or(state->offset);
            // With a length of 500 and a recorded offset of 300, both become 500; with no length
            // known, both stay at 300. Either way the upload reads as whole.
            state->length = state->offset;
        }
        // Bytes past the recorded offset were never reported to the device: it sends them again.
        if (!state->answer && size_or_zero(data_path(id)) > state->offset) fs::resize_file(data_path(id), state->offset);
        auto upload = std::make_shared<FolderAppending::Upload>();
        upload->id = id;
        if (!state->answer) opened();
        upload->state = std::move(*state);
        uploads_.emplace(id, std::move(upload));
        ++taken_up;
    }
    for (const fs::path& data : data_files)
        if (!uploads_.contains(to_utf8(data.filename()))) fs::remove(data);
    if (taken_up + dropped > 0)
        logger->info("Partial uploads: {} taken up from the last run, {} expired or unreadable removed", taken_up, dropped);
}

FolderPartialUploads::~FolderPartialUploads() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Set under lock_, so that the sweeper cannot miss the wake-up between testing stopping_
        // and going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
}

fs::path FolderPartialUploads::data_path(const std::string& id) const { return folder_ / to_path(id); }

fs::path FolderPartialUploads::state_path(const std::string& id) const {
    return folder_ / to_path(id + std::string(STATE_SUFFIX));
}

// Both ways replace the old state instead of writing into it. The quick one does not flush to
// disk, so a crash may lose it. Its temporary name starts with a dot and ends in .tmp, the pattern
// that the next start clears away.
void FolderPartialUploads::write_state(const std::string& id, const PartialUploadState& state, bool durable) {
    const std::string text = json_text(partial_upload_state_json(state));
    if (durable) {
        replace_file_durably(state_path(id), [&text](OutFile& file, const fs::path& path) { write_all(file, text, path); });
        return;
    }
    const fs::path temporary = folder_ / to_path("." + id + "." + random_hex() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        if (!out.flush()) throw fs::filesystem_error("cannot write file", temporary, std::make_error_code(std::errc::io_error));
    }
    replace_file(temporary, state_path(id));
}

std::shared_ptr<FolderAppending::Upload> FolderPartialUploads::find(const std::string& id) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = uploads_.find(id);
    return found == uploads_.end() ? nullptr : found->second;
}

FolderPartialUploads::Start FolderPartialUploads::create(const std::string& id, const std::string& protocol,
                                                        std::optional<std::uint64_t> length,
                                                        nlohmann::ordered_json request) {
    // The place is taken before the upload exists, so that two creations at once cannot both
    // take the last one.
    if (in_progress_.fetch_add(1) >= max_in_progress_) {
        // fetch_add returns the count before this upload: with a maximum of 2 and 2 in progress it
        // returns 2, and the place just taken is given back.
        --in_progress_;
        return {.problem = PartialProblem::too_many};
    }
    // Only the metric is counted here. opened() would also raise in_progress_, which the check
    // above has already done; closed() undoes both when the creation fails.
    count_partial_upload_opened();
    auto upload = std::make_shared<FolderAppending::Upload>();
    upload->id = id;
    upload->state = {.protocol = protocol,
                     .length = length,
                     .expires_ms = now_ms() + keep_untouched_.count(),
                     .request = std::move(request)};
    std::unique_ptr<FolderAppending> appending(new FolderAppending(*this, upload, ++upload->generation));
    try {
        fs::create_directories(folder_);
        // Written without a flush, on the thread that reads the request: nobody learns of the
        // upload before the commit that makes its state durable.
        std::ofstream(state_path(upload->id), std::ios::binary) << json_text(partial_upload_state_json(upload->state));
        appending->out_ = open_for_append(data_path(upload->id));
    } catch (...) {
        closed();
        throw;
    }
    // No lock is needed yet, as other threads can reach the upload only once it is in the map.
    upload->holder = appending.get();
    {
        const std::lock_guard<std::mutex> hold(lock_);
        uploads_.emplace(upload->id, upload);
    }
    return {.state = upload->state, .appending = std::move(appending)};
}

FolderPartialUploads::Lookup FolderPartialUploads::look_up(const std::string& id) {
    const std::shared_ptr<FolderAppending::Upload> upload = find(id);
    if (!upload) return {.problem = PartialProblem::unknown};
    const std::lock_guard<std::mutex> hold(upload->lock);
    if (upload->removed) return {.problem = PartialProblem::unknown};
    if (upload->holder) {
        try {
            // Keeps what the interrupted append has received, so the device goes on from there.
            // This also renews the expiry, so an upload that is still being received is not
            // reported expired below unless the commit failed.
            upload->holder->commit_held(false, true);
        } catch (const std::exception& e) {
            // The device is told the offset kept before: it sends those bytes again.
            logger->warn("Partial upload {}: the bytes of an append cut short cannot be kept: {}", id, e.what());
        }
        // Closed now, not when its connection ends: Windows would refuse to move the bytes to
        // their photo's name, or to remove them, while it is open.
        upload->holder->out_ = OutFile{};
        upload->holder = nullptr;
        ++upload->generation;
    }
    if (upload->state.expires_ms <= now_ms()) return {.problem = PartialProblem::expired, .state = upload->state};
    return {.state = upload->state};
}

FolderPartialUploads::Start FolderPartialUploads::start_append(const std::string& id, std::uint64_t offset,
                                                   std::optional<std::uint64_t> bytes) {
    const std::shared_ptr<FolderAppending::Upload> upload = find(id);
    if (!upload) return {.problem = PartialProblem::unknown};
    const std::lock_guard<std::mutex> hold(upload->lock);
    const PartialUploadState& state = upload->state;
    if (upload->removed) return {.problem = PartialProblem::unknown};
    if (state.expires_ms <= now_ms()) return {.problem = PartialProblem::expired, .state = state};
    // Neither a problem nor an append: the caller finds the recorded answer in the state. This is
    // tested before the hold and the offset, so a device that repeats a completed upload gets its
    // answer whatever offset it names.
    if (state.answer) return {.state = state};
    if (upload->holder) return {.problem = PartialProblem::held, .state = state};
    if (offset != state.offset) return {.problem = PartialProblem::wrong_offset, .state = state};
    // With a length of 100 and an offset of 60, 40 more bytes pass and 41 do not. A body of
    // undeclared size is not limited here.
    if (bytes && state.length && *bytes > *state.length - offset) return {.problem = PartialProblem::too_long, .state = state};

    std::unique_ptr<FolderAppending> appending(new FolderAppending(*this, upload, ++upload->generation));
    const fs::path data = data_path(id);
    // Gone when a process stored the whole upload's photo and died before it recorded the
    // answer: nothing may be written to the upload then.
    if (fs::exists(data) || state.offset == 0) {
        // What a hold that ended without its commit wrote past the offset is given up.
        if (size_or_zero(data) != state.offset) fs::resize_file(data, state.offset);
        appending->out_ = open_for_append(data);
        appending->out_.written = state.offset;
    }
    upload->holder = appending.get();
    return {.state = state, .appending = std::move(appending)};
}

std::optional<PartialProblem> FolderPartialUploads::remove(const std::string& id) {
    const std::shared_ptr<FolderAppending::Upload> upload = find(id);
    if (!upload) return PartialProblem::unknown;
    {
        const std::lock_guard<std::mutex> hold(upload->lock);
        if (upload->removed) return PartialProblem::unknown;
        upload->removed = true;
        if (upload->holder) upload->holder->out_ = OutFile{};
        upload->holder = nullptr;
        ++upload->generation;
        // finish has already given back the place of an answered upload, and counting it twice
        // would let in more uploads than max_in_progress_.
        if (!upload->state.answer) closed();
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Taken only after the upload's lock is released: remove_expired locks in the opposite
        // order, and nesting them here could deadlock.
        uploads_.erase(id);
    }
    std::error_code ignored;  // on Windows an append still closing may hold it a moment
    fs::remove(data_path(id), ignored);
    // Left behind, the state would be taken up again at the next start, and expire there.
    fs::remove(state_path(id));
    return std::nullopt;
}

// in_progress_ counts uploads without an answer. Here it is raised without testing the maximum, so
// uploads taken up at the start may exceed it; create then refuses new ones until enough have
// closed.
void FolderPartialUploads::opened() {
    ++in_progress_;
    count_partial_upload_opened();
}

void FolderPartialUploads::closed() {
    --in_progress_;
    count_partial_upload_closed();
}

// Includes answered uploads that have not been removed yet, unlike in_progress_.
std::size_t FolderPartialUploads::count() {
    const std::lock_guard<std::mutex> hold(lock_);
    return uploads_.size();
}

std::size_t FolderPartialUploads::remove_expired(std::int64_t now, std::size_t batch) {
    std::vector<std::string> expired;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [id, upload] : uploads_) {
            if (expired.size() == batch) break;
            const std::lock_guard<std::mutex> upload_hold(upload->lock);
            // A held upload is passed over even when its time is up, since its next commit renews
            // it. The ids are only collected here, because remove takes lock_ itself.
            if (!upload->holder && upload->state.expires_ms <= now) expired.push_back(id);
        }
    }
    std::size_t removed = 0;
    for (const std::string& id : expired) {
        try {
            if (!remove(id).has_value()) ++removed;
        } catch (const std::exception& e) {
            logger->warn("Expired partial upload {} cannot be removed: {}", id, e.what());
        }
    }
    return removed;
}

void FolderPartialUploads::sweep_until_stopped() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        wake_.wait_for(hold, sweep_interval(keep_untouched_), [this] { return stopping_; });
        if (stopping_) break;
        // remove_expired takes lock_, and requests need it to find their uploads while files are
        // being deleted.
        hold.unlock();
        std::size_t removed = 0;
        // A full batch suggests that more are waiting: with two and a half batches expired, the
        // loop runs three times. A failed removal makes its batch fall short, which ends the round
        // instead of retrying at once.
        for (std::size_t batch = EXPIRED_BATCH; batch == EXPIRED_BATCH;) {
            batch = remove_expired(now_ms(), EXPIRED_BATCH);
            removed += batch;
        }
        if (removed > 0) {
            count_partial_uploads_expired(removed);
            logger->info("Removed {} partial uploads not touched for {} minutes", removed,
                         std::chrono::duration_cast<std::chrono::minutes>(keep_untouched_).count());
        }
        hold.lock();
    }
}

}  // namespace mirrovane
