#include "ops/process_stats.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace mirrovane {

namespace {

// The second field of /proc/self/statm: resident pages.
std::optional<std::uint64_t> resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t total_pages = 0, resident_pages = 0;
    if (!(statm >> total_pages >> resident_pages)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident_pages * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> open_fds() {
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc/self/fd", ec);
    if (ec) return std::nullopt;
    // The iterator's own descriptor is one of the entries: not one the server holds.
    const auto count = static_cast<std::uint64_t>(std::distance(entries, std::filesystem::directory_iterator()));
    return count > 0 ? count - 1 : 0;
}

}  // namespace

ProcessStats process_stats() { return {.resident_bytes = resident_bytes(), .open_fds = open_fds()}; }

}  // namespace mirrovane
