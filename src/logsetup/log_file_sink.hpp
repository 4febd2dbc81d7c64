#pragma once

// The log file: records appended whole and in order, rotated by size, and held for a while
// when the disk cannot take them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <spdlog/sinks/sink.h>

namespace mirrovane {

// How many records that could not be written (a full disk) are held to be written, in order,
// once writing works again; records past them are only counted.
inline constexpr std::size_t LOG_HELD_RECORDS = 1000;

// A sink that appends records to `file` and, before a record would make the file reach
// max_bytes, moves it to file.1 (older backups move up, the one past `backups` is deleted).
// A write that fails part-way is cut back, or else the next record starts on a new line. Up to
// held_records records that could not be written are written with the next write that works,
// followed by a WARNING that counts those dropped beyond them.
// Throws std::filesystem::filesystem_error when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const std::filesystem::path& file,
                                                             std::uint64_t max_bytes, int backups,
                                                             std::size_t held_records = LOG_HELD_RECORDS);

}  // namespace mirrovane
