#pragma once

#include <cstdint>
#include <optional>

namespace mirrovane {

// What the OS tells of this process, for the metrics. A figure the platform does not give
// (or that cannot be read just now) is empty.
struct ProcessStats {
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> open_fds;
};

ProcessStats process_stats();

}  // namespace mirrovane
