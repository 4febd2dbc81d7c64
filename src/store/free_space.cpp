#include "store/free_space.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr auto FREE_SPACE_READING_LIFE = std::chrono::seconds(1);
constexpr std::uint64_t FREE_SPACE_MARGIN_BYTES = std::uint64_t{1} << 30;

// Whether `available` bytes leave `kept` free after `body_bytes` more.
bool leaves(std::uint64_t available, std::uint64_t kept, std::uint64_t body_bytes) {
    return available >= kept && available - kept >= body_bytes;
}

std::shared_ptr<void> hold(FreeSpaceReading& reading, std::uint64_t body_bytes) {
    reading.taken += body_bytes;
    return std::shared_ptr<void>(&reading, [body_bytes](void* held) {
        auto& of = *static_cast<FreeSpaceReading*>(held);
        const std::lock_guard<std::mutex> lock(of.lock);
        of.taken -= body_bytes;
    });
}

}  // namespace

std::shared_ptr<void> take_room(FreeSpaceReading& reading, std::uint64_t reserve_bytes, std::uint64_t body_bytes,
                                const std::function<std::optional<fs::space_info>()>& read_space) {
    static const std::shared_ptr<void> NOTHING_COUNTED = std::make_shared<char>();
    if (reserve_bytes == 0) return NOTHING_COUNTED;
    const auto now = std::chrono::steady_clock::now();
    {
        // Reading costs a stat per folder level and a statfs, on every upload otherwise; near
        // the limit every upload reads afresh.
        const std::lock_guard<std::mutex> lock(reading.lock);
        if (now - reading.read_at < FREE_SPACE_READING_LIFE &&
            leaves(reading.last.available, FREE_SPACE_MARGIN_BYTES + reserve_bytes + reading.taken, body_bytes))
            return hold(reading, body_bytes);
    }
    const std::optional<fs::space_info> space = read_space();
    const std::lock_guard<std::mutex> lock(reading.lock);
    if (!space) return hold(reading, body_bytes);
    reading.read_at = now;
    reading.last = *space;
    // Bodies that were let in never add up past the free space, so this sum cannot overflow.
    if (!leaves(space->available, reserve_bytes + reading.taken, body_bytes)) return nullptr;
    return hold(reading, body_bytes);
}

}  // namespace mirrovane
