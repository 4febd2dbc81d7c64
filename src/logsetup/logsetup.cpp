#include "logsetup/logsetup.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "platform/os.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("mirrovane");
const std::shared_ptr<spdlog::logger> http_logger = std::make_shared<spdlog::logger>("http");

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        default: return "CRITICAL";
    }
}

constexpr std::string_view NOTE_START = " ... [";
constexpr std::string_view NOTE_END = " bytes left out]";

// Writes text with the platform's line end after each line but the last, so that a message of
// several lines keeps the file's line ends uniform.
void append_lines(std::string_view text, spdlog::memory_buf_t& dest) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        dest.append(line.data(), line.data() + line.size());
        dest.append(LINE_END.data(), LINE_END.data() + LINE_END.size());
    }
    dest.append(text.data() + start, text.data() + text.size());
}

// The bytes append_lines writes for text.
std::size_t written_size(std::string_view text) {
    std::size_t size = text.size();
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
        if (nl > 0 && text[nl - 1] == '\r') --size;
        size += LINE_END.size() - 1;
    }
    return size;
}

// The length of the longest start of text that append_lines writes in at most room bytes.
std::size_t fitting_prefix(std::string_view text, std::size_t room) {
    std::size_t written = 0;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        std::size_t line = nl - start;
        if (line > 0 && text[nl - 1] == '\r') --line;
        if (written + line + LINE_END.size() > room) return start + std::min(line, room - written);
        written += line + LINE_END.size();
    }
    return start + std::min(text.size() - start, room - written);
}

// Moves a cut back to the start of the UTF-8 character it falls in; bytes that are no valid
// UTF-8 are cut where they are.
std::size_t character_start(std::string_view text, std::size_t cut) {
    const auto continuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    std::size_t start = cut;
    while (start > 0 && start < text.size() && cut - start < 3 && continuation(start)) --start;
    return start < text.size() && continuation(start) ? cut : start;
}

class RecordFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::time_t seconds = spdlog::log_clock::to_time_t(msg.time);
        // Records of one second share the time text; most records come in bursts.
        if (seconds != cached_second_) {
            cached_second_ = seconds;
            const std::tm local = local_time(seconds);
            char text[32];
            cached_time_.assign(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
        }
        const std::size_t begin = dest.size();
        fmt::format_to(std::back_inserter(dest), "{} | {} | {} | ", cached_time_,
                       level_name(msg.level), msg.logger_name);
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::size_t room =
            LOG_MAX_RECORD_BYTES - std::min(LOG_MAX_RECORD_BYTES, dest.size() - begin);
        if (written_size(payload) + LINE_END.size() <= room) {
            append_lines(payload, dest);
        } else {
            // The note's length depends on the count it holds; the whole message's digits are
            // enough for any count.
            const std::size_t note_room = NOTE_START.size() + std::to_string(payload.size()).size() +
                                          NOTE_END.size() + LINE_END.size();
            const std::size_t kept =
                character_start(payload, fitting_prefix(payload, room - std::min(room, note_room)));
            append_lines(payload.substr(0, kept), dest);
            fmt::format_to(std::back_inserter(dest), "{}{}{}", NOTE_START, payload.size() - kept, NOTE_END);
        }
        dest.append(LINE_END.data(), LINE_END.data() + LINE_END.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<RecordFormatter>();
    }

private:
    std::time_t cached_second_ = -1;
    std::string cached_time_;
};

std::string type_name(const std::type_info& type) {
#if __has_include(<cxxabi.h>)
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        std::string name(demangled);
        std::free(demangled);
        return name;
    }
#endif
    return type.name();
}

void describe_into(std::string& text, std::exception_ptr failure, int depth) {
    if (depth > 0) text += "\ncaused by: ";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text += type_name(typeid(e)) + ": " + e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            describe_into(text, std::current_exception(), depth + 1);
        }
    } catch (...) {
        text += "unknown failure (not a std::exception)";
    }
}

}  // namespace

LogThreshold threshold_for(std::string_view level_name) {
    using spdlog::level::level_enum;
    const auto both = [](level_enum level) { return LogThreshold{level, level}; };
    if (level_name == "DEBUG") return both(spdlog::level::debug);
    if (level_name == "WARNING" || level_name == "WARN") return both(spdlog::level::warn);
    if (level_name == "ERROR") return both(spdlog::level::err);
    if (level_name == "CRITICAL" || level_name == "FATAL") return both(spdlog::level::critical);
    // No threshold of its own: the logger falls back to the default, WARNING, while the file
    // passes everything it is given.
    if (level_name == "NOTSET") return {spdlog::level::warn, spdlog::level::trace};
    return both(spdlog::level::info);
}

std::unique_ptr<spdlog::formatter> make_record_formatter() {
    return std::make_unique<RecordFormatter>();
}

std::shared_ptr<spdlog::logger> _setup_logging(const fs::path& log_folder) {
    fs::create_directories(log_folder);

    const char* from_environment = std::getenv("MIRROVANE_LOG_LEVEL");
    std::string level = from_environment ? from_environment : "INFO";
    for (char& c : level) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const LogThreshold threshold = threshold_for(level);

    const fs::path log_file = log_folder / "mirrovane_server.log";
    logger->set_level(threshold.logger_level);
    if (logger->sinks().empty()) {
        // A record that cannot be written has nowhere else to go: the console stays quiet
        // while serving, so spdlog's report on standard error is turned off.
        logger->set_error_handler([](const std::string&) {});
        http_logger->set_error_handler([](const std::string&) {});
        auto sink = make_rotating_file_sink(log_file, LOG_MAX_BYTES, LOG_BACKUPS);
        sink->set_formatter(make_record_formatter());
        sink->set_level(threshold.file_level);
        logger->sinks().push_back(sink);
        http_logger->set_level(threshold.logger_level);
        http_logger->sinks().push_back(sink);
    }
    logger->info("Logging initialized. Level={}, LogFile={}", level, to_utf8(fs::absolute(log_file)));
    return logger;
}

std::string describe_failure(std::exception_ptr failure) {
    std::string text;
    describe_into(text, failure, 0);
    return text;
}

void log_failure(spdlog::logger& log, std::string_view message, std::exception_ptr failure) {
    log.error("{}\n{}", message, describe_failure(failure));
}

void _log_exception(std::exception_ptr failure) {
    log_failure(*logger, "Unhandled exception", failure);
    // The process ends next: records that another thread's write was about to carry go now.
    logger->flush();
}

}  // namespace mirrovane
