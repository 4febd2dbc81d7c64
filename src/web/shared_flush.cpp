#include "web/shared_flush.hpp"

namespace mirrovane {

void flush_after_now(SharedFlushes& flushes, const std::filesystem::path& folder) {
    std::unique_lock<std::mutex> hold(flushes.lock);
    auto entry = flushes.folders.try_emplace(folder).first;
    SharedFlushes::Folder& state = entry->second;
    ++state.waiting;
    // A flush running now may have begun before the caller's change: only the next one counts.
    const std::uint64_t needed = state.started + 1;
    std::exception_ptr failure;
    while (state.finished < needed && !failure) {
        if (state.running) {
            flushes.finished.wait(hold);
            continue;
        }
        state.running = true;
        const std::uint64_t number = ++state.started;
        hold.unlock();
        try {
            flushes.flush(folder);
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        state.running = false;
        // A failed flush counts for nobody: those waiting on it start their own.
        if (!failure) state.finished = number;
        flushes.finished.notify_all();
    }
    if (--state.waiting == 0 && !state.running) flushes.folders.erase(entry);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace mirrovane
