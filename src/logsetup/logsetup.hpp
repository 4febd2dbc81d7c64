#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "logsetup/log_file_sink.hpp"

namespace mirrovane {

// The application logger, named "mirrovane", and the HTTP layer's own logger, named "http".
// Both exist from the start without a sink; _setup_logging gives them the one log file.
extern const std::shared_ptr<spdlog::logger> logger;
extern const std::shared_ptr<spdlog::logger> http_logger;

inline constexpr std::uint64_t LOG_MAX_BYTES = 2 * 1024 * 1024;
inline constexpr int LOG_BACKUPS = 5;
// The longest record the formatter writes, line ends included: far below LOG_MAX_BYTES, so
// no single record can rotate the log's history away.
inline constexpr std::size_t LOG_MAX_RECORD_BYTES = 16 * 1024;

struct LogThreshold {
    spdlog::level::level_enum logger_level;
    spdlog::level::level_enum file_level;
};

// The threshold for an upper-cased level name; names not in the table select INFO.
LogThreshold threshold_for(std::string_view level_name);

// The record format "time | LEVEL | logger | message", one line per record with the
// platform's line end. A message too long for LOG_MAX_RECORD_BYTES is cut on a UTF-8
// character boundary and ends in " ... [N bytes left out]".
std::unique_ptr<spdlog::formatter> make_record_formatter();

// Creates log_folder, reads MIRROVANE_LOG_LEVEL, attaches the rotating file sink to both
// loggers unless the application logger has one already, logs the "Logging initialized" line.
// Throws when the folder or the file cannot be made.
std::shared_ptr<spdlog::logger> _setup_logging(const std::filesystem::path& log_folder);

// Type and message of a failure, with its nested failures, one per line.
std::string describe_failure(std::exception_ptr failure);

// Logs message at ERROR, followed on the next lines by the failure's description.
void log_failure(spdlog::logger& log, std::string_view message, std::exception_ptr failure);

// The last-resort handler for failures that reach the top of the main flow: logs
// "Unhandled exception" with the failure. The caller then ends the process.
void _log_exception(std::exception_ptr failure);

}  // namespace mirrovane
