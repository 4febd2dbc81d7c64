#pragma once

// Flushes that concurrent requests share. A folder flush makes durable every entry changed in
// the folder before the flush began, so uploads renamed into one folder at about the same
// time need not flush it once each: a caller waits for a flush that began after it was
// called, and starts one itself only when none such is running. A few flushes of one folder
// may run at once, since a disk takes several requests at a time: were they strictly one
// after another, each caller would wait out the flush running when it came as well as its
// own, and the folder's flushes would cap how many uploads it takes a second.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "ops/metrics.hpp"
#include "platform/os.hpp"

namespace mirrovane {

struct SharedFlushes {
    // The flush itself; replaceable so that a test can count and slow the flushes.
    std::function<void(const std::filesystem::path&)> flush = [](const std::filesystem::path& folder) {
        const FlushTimer timing(FlushKind::folder);
        flush_folder(folder);
    };
    // Flushes of one folder that may run at the same time.
    std::size_t max_running = 4;

    std::mutex lock;
    std::condition_variable finished;
    struct Folder {
        std::uint64_t started = 0;      // flushes begun, numbered from 1 in the order they began
        std::uint64_t finished = 0;     // the highest number of a flush that ended well
        std::set<std::uint64_t> running;
        int waiting = 0;                // callers inside flush_after_now for this folder
    };
    // Only folders someone is waiting on: an entry goes once its last caller leaves.
    std::map<std::filesystem::path, Folder> folders;
};

// Returns once a flush of `folder` that began after this call has ended well: everything
// changed in the folder before the call is then durable. Throws what the flush threw, when
// it was this caller's own flush that failed; callers that merely waited on a failed flush
// start another.
void flush_after_now(SharedFlushes& flushes, const std::filesystem::path& folder);

}  // namespace mirrovane
