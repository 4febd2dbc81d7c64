#pragma once

// Partial uploads in a folder beside the upload root: their bytes so far in ".uploads/<id>",
// beside the folders they end in, so that completing one is a rename; their state in
// ".uploads/<id>.json". The offset an upload reports is always on stable storage: it moves only
// once the bytes before it are flushed and the state naming it is written. A hold that an
// offset asked for ends keeps the bytes its append received by then.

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
#include "store/partial_uploads.hpp"
#include "store/received_file.hpp"

namespace mirrovane {

class FolderPartialUploads;

// An append to an upload in the folder. Its bytes go to the upload's file as they arrive.
class FolderAppending final : public Appending {
public:
    ~FolderAppending() override;
    FolderAppending(const FolderAppending&) = delete;
    FolderAppending& operator=(const FolderAppending&) = delete;

    void write(std::string_view bytes) override;
    std::uint64_t end() const override;
    // Flushes the bytes written; without `record` the state file is left as it was.
    PartialUploadState commit(bool complete = false, bool record = true) override;
    void discard() override;
    const std::string& id() const override;
    // Its bytes are gone when a process stored the whole upload's photo and died before it
    // recorded the answer.
    bool stored_before() override;
    void read_whole(const std::function<bool(std::string_view)>& take) override;
    // The upload's file, to be moved under a photo's name; a failure to keep it leaves it be.
    WholeUpload take_whole() override;
    // The record is not flushed: should it be lost, a restart finds the bytes gone and answers
    // 410 "upload stored, its answer lost".
    void finish(const nlohmann::ordered_json& answer) override;

    // The upload's bytes.
    std::filesystem::path data_path() const;

    struct Upload;

private:
    friend class FolderPartialUploads;
    FolderAppending(FolderPartialUploads& uploads, std::shared_ptr<Upload> upload, std::uint64_t generation);
    // With the upload's lock held.
    PartialUploadState commit_held(bool complete, bool record);

    FolderPartialUploads& uploads_;
    std::shared_ptr<Upload> upload_;
    std::uint64_t generation_;
    OutFile out_;
    std::uint64_t end_;
};

class FolderPartialUploads final : public PartialUploads {
public:
    // Takes up the unexpired uploads an earlier run left in `folder` and removes the rest;
    // removes uploads untouched for `keep_untouched` from then on, at most a batch at a time.
    // Creates no upload while `max_in_progress` are neither completed nor removed.
    FolderPartialUploads(std::filesystem::path folder, std::chrono::milliseconds keep_untouched,
                         std::size_t max_in_progress = MAX_PARTIAL_UPLOADS_IN_PROGRESS);
    ~FolderPartialUploads() override;
    FolderPartialUploads(const FolderPartialUploads&) = delete;
    FolderPartialUploads& operator=(const FolderPartialUploads&) = delete;

    // Throws filesystem_error.
    Start create(const std::string& id, const std::string& protocol, std::optional<std::uint64_t> length,
                 nlohmann::ordered_json request) override;
    // An append holding the upload loses its hold, the bytes it received being kept first.
    Lookup look_up(const std::string& id) override;
    Start start_append(const std::string& id, std::uint64_t offset, std::optional<std::uint64_t> bytes) override;
    // Throws filesystem_error.
    std::optional<PartialProblem> remove(const std::string& id) override;

    // Uploads kept, completed or not, that have not expired.
    std::size_t count();

    // Removes at most `batch` uploads expired by now_ms; returns how many.
    std::size_t remove_expired(std::int64_t now_ms, std::size_t batch);

private:
    friend class FolderAppending;
    std::filesystem::path data_path(const std::string& id) const;
    std::filesystem::path state_path(const std::string& id) const;
    // Durable: flushed, and its folder; otherwise only moved over the old state in one step.
    void write_state(const std::string& id, const PartialUploadState& state, bool durable);
    std::shared_ptr<FolderAppending::Upload> find(const std::string& id);
    void take_up_earlier_uploads();
    void sweep_until_stopped();
    void opened();
    void closed();

    const std::filesystem::path folder_;
    const std::chrono::milliseconds keep_untouched_;
    const std::size_t max_in_progress_;
    std::atomic<std::size_t> in_progress_ = 0;
    std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<FolderAppending::Upload>> uploads_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread sweeper_;
};

}  // namespace mirrovane
