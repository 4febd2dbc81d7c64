#include "store/shared_flush.hpp"

#include <algorithm>

namespace mirrovane {

void flush_after_now(SharedFlushes& flushes, const std::filesystem::path& folder) {
    std::unique_lock<std::mutex> hold(flushes.lock);
    auto entry = flushes.folders.try_emplace(folder).first;
    SharedFlushes::Folder& state = entry->second;
    ++state.waiting;
    // Flushes running now may have begun before the caller's change: only later ones count.
    const std::uint64_t needed = state.started + 1;
    std::exception_ptr failure;
    while (state.finished < needed && !failure) {
        const bool one_will_do = !state.running.empty() && *state.running.rbegin() >= needed;
        if (one_will_do || state.running.size() >= flushes.max_running) {
            flushes.finished.wait(hold);
            continue;
        }
        const std::uint64_t number = ++state.started;
        state.running.insert(number);
        hold.unlock();
        try {
            flushes.flush(folder);
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        state.running.erase(number);
        // A failed flush counts for nobody: those waiting on it start their own.
        if (!failure) state.finished = std::max(state.finished, number);
        flushes.finished.notify_all();
    }
    if (--state.waiting == 0) flushes.folders.erase(entry);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace mirrovane
