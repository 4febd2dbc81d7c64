#include "logsetup/logsetup.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include <spdlog/sinks/base_sink.h>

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
        fmt::format_to(std::back_inserter(dest), "{} | {} | {} | ", cached_time_,
                       level_name(msg.level), msg.logger_name);
        // A message of several lines keeps the file's line ends uniform.
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        std::size_t start = 0;
        for (std::size_t nl; (nl = payload.find('\n', start)) != std::string_view::npos; start = nl + 1) {
            std::string_view line = payload.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            dest.append(line.data(), line.data() + line.size());
            dest.append(LINE_END.data(), LINE_END.data() + LINE_END.size());
        }
        dest.append(payload.data() + start, payload.data() + payload.size());
        dest.append(LINE_END.data(), LINE_END.data() + LINE_END.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<RecordFormatter>();
    }

private:
    std::time_t cached_second_ = -1;
    std::string cached_time_;
};

// Sizes are counted in bytes as written, so a CR LF line end counts two.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(fs::path file, std::uint64_t max_bytes, int backups)
        : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
        open();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t record;
        formatter_->format(msg, record);
        if (size_ > 0 && size_ + record.size() >= max_bytes_) rotate();
        out_.write(record.data(), static_cast<std::streamsize>(record.size()));
        // Operators read the file while the server runs: every record goes out at once.
        out_.flush();
        size_ += record.size();
    }

    void flush_() override { out_.flush(); }

private:
    fs::path numbered(int n) const {
        fs::path name = file_;
        name += "." + std::to_string(n);
        return name;
    }

    void open() {
        out_.open(file_, std::ios::binary | std::ios::app);
        if (!out_) {
            throw fs::filesystem_error("cannot open log file", file_,
                                       std::make_error_code(std::errc::io_error));
        }
        std::error_code ec;
        const auto size = fs::file_size(file_, ec);
        size_ = ec ? 0 : size;
    }

    void rotate() {
        out_.close();
        // A backup that cannot be moved must not stop the logging itself, so errors are
        // ignored here; the worst case is a lost backup.
        std::error_code ignored;
        fs::remove(numbered(backups_), ignored);
        for (int n = backups_ - 1; n >= 1; --n) fs::rename(numbered(n), numbered(n + 1), ignored);
        fs::rename(file_, numbered(1), ignored);
        const bool moved = !ignored;
        out_.clear();
        open();
        // The file could not be moved (Windows: a viewer holds it open). Going on with it is
        // better than rotating at every record, which would shift all backups out in five.
        if (!moved) size_ = 0;
    }

    fs::path file_;
    std::uint64_t max_bytes_;
    int backups_;
    std::ofstream out_;
    std::uint64_t size_ = 0;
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

std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const fs::path& file,
                                                             std::uint64_t max_bytes, int backups) {
    return std::make_shared<RotatingFileSink>(file, max_bytes, backups);
}

std::unique_ptr<spdlog::formatter> make_record_formatter() {
    return std::make_unique<RecordFormatter>();
}

std::shared_ptr<spdlog::logger> _setup_logging(const fs::path& base_dir) {
    const fs::path log_folder = base_dir / "logs";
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
}

}  // namespace mirrovane
