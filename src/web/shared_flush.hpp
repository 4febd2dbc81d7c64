#pragma once

// Flushes that concurrent requests share. A folder flush makes durable every entry changed in
// the folder before the flush began, so uploads renamed into one folder at about the same
// time need one flush between them, not one each: whoever finds no flush running starts one,
// and everyone who arrived meanwhile waits for the next.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "platform/os.hpp"

namespace mirrovane {

struct SharedFlushes {
    // The flush itself; replaceable so that a test can count and slow the flushes.
    std::function<void(const std::filesystem::path&)> flush = [](const std::filesystem::path& folder) {
        flush_folder(folder);
    };

    std::mutex lock;
    std::condition_variable finished;
    struct Folder {
        std::uint64_t started = 0;   // flushes begun, numbered from 1
        std::uint64_t finished = 0;  // the number of the last flush that ended well
        bool running = false;
        int waiting = 0;             // callers inside flush_after_now for this folder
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
