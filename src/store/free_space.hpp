#pragma once

// The free-space check made before a photo is received: whether its announced size would
// leave less than the reserve free where it is received and kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace mirrovane {

// The last reading of one file system's free space, shared by all uploads of a store, and the
// room that uploads still receiving their bodies have taken on it.
struct FreeSpaceReading {
    std::mutex lock;
    std::chrono::steady_clock::time_point read_at;
    std::filesystem::space_info last{};
    std::uint64_t taken = 0;  // bytes announced by the uploads holding room now
};

// Room on the file system for a body of body_bytes, held by the upload until it lets the
// returned object go; nothing when the body, with the bodies that uploads holding room have
// announced, would leave less than reserve_bytes free. A body's bytes count whole until its
// upload ends, though those written meanwhile show in the free space too: near the reserve
// this errs towards refusing. With a reserve of 0 there is always room and nothing is
// counted. `read_space` reads the file system, nothing when the OS cannot tell (then there
// is room). A reading less than a second old stands in for a new one while it leaves ample
// room.
std::shared_ptr<void> take_room(FreeSpaceReading& reading, std::uint64_t reserve_bytes, std::uint64_t body_bytes,
                                const std::function<std::optional<std::filesystem::space_info>()>& read_space);

}  // namespace mirrovane
