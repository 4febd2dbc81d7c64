#include "store/photo_stamps.hpp"

#include <algorithm>

#include "platform/os.hpp"

namespace mirrovane {

namespace {

// How many folders may hold a remembered photo stamp before those the clock has passed are
// dropped; the bound doubles with the folders that are still ahead of it.
constexpr std::size_t MIN_STAMP_SWEEP = 64;

}  // namespace

std::string photo_file_name(std::int64_t ms, std::string_view extension) {
    return "photo_" + std::to_string(ms) + std::string(extension);
}

// Remembering the first free stamp saves each photo of a busy folder from trying every taken
// name from the clock's onwards, a walk that lengthens for as long as photos arrive faster
// than one a millisecond.
std::int64_t claim_stamp(PhotoStamps& stamps, const std::string& folder, std::int64_t earliest) {
    const std::int64_t now = std::max(now_ms(), earliest);
    const std::lock_guard<std::mutex> hold(stamps.lock);
    auto& next = stamps.next_free;
    if (next.size() >= stamps.sweep_at) {
        std::erase_if(next, [now](const auto& entry) { return entry.second <= now; });
        stamps.sweep_at = std::max<std::size_t>(MIN_STAMP_SWEEP, 2 * next.size());
    }
    std::int64_t& free = next.try_emplace(folder, now).first->second;
    const std::int64_t stamp = std::max(now, free);
    free = stamp + 1;
    return stamp;
}

}  // namespace mirrovane
