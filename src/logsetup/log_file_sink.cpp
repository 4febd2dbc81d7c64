#include "logsetup/log_file_sink.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/pattern_formatter.h>

#include "ops/metrics.hpp"
#include "platform/os.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

// Sizes are counted in bytes as written, so a CR LF line end counts two.
//
// Records of concurrent threads share writes, as a database's log shares commits: a thread
// that finds another one writing queues its record and waits, and the writer's next write
// carries every record queued by then. A lone record is written at once by its own thread.
// Every call returns once its record is with the OS (or held after a failed write), so a crash
// of the process loses no record whose call returned; what the OS had not yet put on the disk
// is lost to a power cut, as with any write that is not flushed.
class RotatingFileSink final : public spdlog::sinks::sink {
public:
    RotatingFileSink(fs::path file, std::uint64_t max_bytes, int backups, std::size_t held_records)
        : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups), held_records_(held_records) {
        if (!open()) {
            throw fs::filesystem_error("cannot open log file", file_,
                                       std::make_error_code(std::errc::io_error));
        }
    }

    // Held records get a last chance.
    ~RotatingFileSink() override { flush(); }

    void log(const spdlog::details::log_msg& msg) override {
        std::unique_lock lock(mutex_);
        spdlog::memory_buf_t record;
        formatter_->format(msg, record);
        logger_name_.assign(msg.logger_name.data(), msg.logger_name.size());
        const auto full = [&] { return failing_ && queue_.size() >= held_records_; };
        // The disk may have room again: the held records go first, then this one has a place.
        if (full() && !writing_) write_queue(lock);
        if (full()) {
            ++lost_;
            count_log_record_lost();
            return;
        }
        queue_.emplace_back(record.data(), record.size());
        const std::uint64_t mine = ++queued_;
        settled_.wait(lock, [&] { return taken_ >= mine || !writing_; });
        if (taken_ < mine) write_queue(lock);
    }

    void flush() override {
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [&] { return !writing_; });
        if (!queue_.empty() || lost_ > 0) write_queue(lock);
    }

    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }

    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mutex_);
        formatter_ = std::move(formatter);
    }

private:
    // Writes every queued record, and the count of those lost, with the lock released; what
    // cannot be written goes back to the front of the queue. Called with writing_ false.
    void write_queue(std::unique_lock<std::mutex>& lock) {
        // Built before writing_ is set: were an allocation to fail after it, every thread that
        // logs would wait for a write that never ends.
        std::vector<std::string> records;
        records.reserve(queue_.size() + 1);
        const std::uint64_t lost = lost_;
        // Records are dropped only while the queue is full, so all of them came after the
        // records held.
        std::string note = lost > 0 ? lost_note(lost) : std::string();
        writing_ = true;
        records.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        const std::uint64_t taken = queued_;
        if (lost > 0) records.push_back(std::move(note));
        std::size_t written = 0;
        lock.unlock();
        try {
            write_records(records, written);
        } catch (...) {
            // Only memory can run out here; the records not written stay held.
        }
        lock.lock();
        failing_ = written < records.size();
        if (lost > 0) {
            if (!failing_) lost_ -= lost;
            records.pop_back();
            written = std::min(written, records.size());
        }
        queue_.insert(queue_.begin(), std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(written)),
                      std::make_move_iterator(records.end()));
        // Records that came during a write that failed count as lost beyond the bound.
        while (failing_ && queue_.size() > held_records_) {
            queue_.pop_back();
            ++lost_;
            count_log_record_lost();
        }
        taken_ = std::max(taken_, taken);
        writing_ = false;
        settled_.notify_all();
    }

    // Writes the records in order, in as few writes as rotation allows; `written` counts those
    // that were written.
    void write_records(const std::vector<std::string>& records, std::size_t& written) {
        std::string batch;
        while (written < records.size()) {
            if (size_ > 0 && size_ + records[written].size() >= max_bytes_) rotate();
            // A piece of a record cut short stays in the file: what follows starts a new line.
            batch.assign(torn_ ? LINE_END : std::string_view());
            std::size_t end = written;
            do batch += records[end++];
            while (end < records.size() && size_ + batch.size() + records[end].size() < max_bytes_);
            if (!append(batch)) return;
            written = end;
        }
    }

    // The record that tells how many records were lost before the log could write again.
    std::string lost_note(std::uint64_t lost) {
        const std::string text = std::to_string(lost) + " log records could not be written";
        const spdlog::details::log_msg note(spdlog::log_clock::now(), spdlog::source_loc{}, logger_name_,
                                            spdlog::level::warn, text);
        spdlog::memory_buf_t record;
        formatter_->format(note, record);
        return {record.data(), record.size()};
    }

    fs::path numbered(int n) const {
        fs::path name = file_;
        name += "." + std::to_string(n);
        return name;
    }

    bool open() {
        try {
            out_ = open_for_append(file_);
        } catch (const fs::filesystem_error&) {
            return false;
        }
        std::error_code ec;
        const auto size = fs::file_size(file_, ec);
        size_ = ec ? 0 : size;
        return true;
    }

    // Writes bytes whole; false when nothing of them could be written (a full disk, say) or
    // only a piece that could not be cut back.
    bool append(std::string_view bytes) {
        if (out_.handle == -1 && !open()) return false;
        const AppendResult result = append_whole(out_, bytes);
        if (result == AppendResult::written) {
            size_ += bytes.size();
            torn_ = false;
            return true;
        }
        if (result == AppendResult::torn) torn_ = true;
        // Opened afresh for the next write, which then also learns the size a piece left.
        out_ = OutFile{};
        return false;
    }

    void rotate() {
        out_ = OutFile{};
        // A backup that cannot be moved must not stop the logging itself, so errors are
        // ignored here; the worst case is a lost backup.
        std::error_code ignored;
        fs::remove(numbered(backups_), ignored);
        for (int n = backups_ - 1; n >= 1; --n) fs::rename(numbered(n), numbered(n + 1), ignored);
        fs::rename(file_, numbered(1), ignored);
        const bool moved = !ignored;
        open();  // a failure shows at the write that follows
        // The file could not be moved (Windows: a viewer holds it open). Going on with it is
        // better than rotating at every record, which would shift all backups out in five.
        if (!moved) size_ = 0;
        else torn_ = false;
    }

    const fs::path file_;
    const std::uint64_t max_bytes_;
    const int backups_;
    const std::size_t held_records_;

    std::mutex mutex_;
    std::condition_variable settled_;  // a write ended
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
    std::deque<std::string> queue_;  // records not written yet: held ones first, then new ones
    std::uint64_t queued_ = 0;       // log calls so far
    std::uint64_t taken_ = 0;        // of those, the calls whose records a write has dealt with
    bool writing_ = false;
    bool failing_ = false;           // the last write failed: the queue holds records
    std::uint64_t lost_ = 0;         // records dropped since the last note about them
    std::string logger_name_;        // of the last record, for the note

    // Touched by the writing thread alone.
    OutFile out_;
    std::uint64_t size_ = 0;
    bool torn_ = false;  // the file ends in a piece of a record
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const fs::path& file, std::uint64_t max_bytes,
                                                             int backups, std::size_t held_records) {
    return std::make_shared<RotatingFileSink>(file, max_bytes, backups, held_records);
}

}  // namespace mirrovane
