#pragma once

// The free-space check made before a photo is received: whether its announced size would
// leave less than the reserve free where it is received and kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace mirrovane {

// The last reading of one file system's free space, shared by all uploads of a store.
struct FreeSpaceReading {
    std::mutex lock;
    std::chrono::steady_clock::time_point read_at;
    std::filesystem::space_info last{};
};

// Whether a body of body_bytes would leave less than reserve_bytes free (never with a reserve
// of 0). `read_space` reads the file system, nothing when the OS cannot tell (then there is
// room). A reading less than a second old stands in for a new one while it leaves ample room.
bool lacks_room(FreeSpaceReading& reading, std::uint64_t reserve_bytes, std::uint64_t body_bytes,
                const std::function<std::optional<std::filesystem::space_info>()>& read_space);

}  // namespace mirrovane
