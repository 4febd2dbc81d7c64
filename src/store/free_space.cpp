#include "store/free_space.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr auto FREE_SPACE_READING_LIFE = std::chrono::seconds(1);
constexpr std::uint64_t FREE_SPACE_MARGIN_BYTES = std::uint64_t{1} << 30;

// Reading costs a stat per folder level and a statfs, on every upload otherwise; near the
// limit every upload reads afresh.
std::optional<fs::space_info> recent_space(FreeSpaceReading& reading, std::uint64_t reserve, std::uint64_t body_bytes,
                                           const std::function<std::optional<fs::space_info>()>& read_space) {
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> hold(reading.lock);
        const fs::space_info& last = reading.last;
        const bool ample = last.available > FREE_SPACE_MARGIN_BYTES + reserve &&
                           last.available - FREE_SPACE_MARGIN_BYTES - reserve >= body_bytes;
        if (ample && now - reading.read_at < FREE_SPACE_READING_LIFE) return last;
    }
    const std::optional<fs::space_info> space = read_space();
    if (space) {
        const std::lock_guard<std::mutex> hold(reading.lock);
        reading.read_at = now;
        reading.last = *space;
    }
    return space;
}

}  // namespace

bool lacks_room(FreeSpaceReading& reading, std::uint64_t reserve_bytes, std::uint64_t body_bytes,
                const std::function<std::optional<fs::space_info>()>& read_space) {
    if (reserve_bytes == 0) return false;
    const std::optional<fs::space_info> space = recent_space(reading, reserve_bytes, body_bytes, read_space);
    return space && (space->available < reserve_bytes || space->available - reserve_bytes < body_bytes);
}

}  // namespace mirrovane
