#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace boost::asio::ssl {
class context;
}

namespace mirrovane {

// The server's TLS settings from a PEM certificate file (the certificate, then its chain) and a
// PEM key file, following the files as a renewal job rewrites them.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A certificate this close to its notAfter, or past it, is logged as a WARNING.
inline constexpr std::chrono::hours TLS_EXPIRY_WARNING_AHEAD{14 * 24};
// How often the files are looked at for a change, at most.
inline constexpr std::chrono::seconds TLS_LOOK_INTERVAL{5};

class TlsContext {
public:
    // Loads the pair: TLS 1.2 and 1.3 only, Mozilla's "intermediate" ciphers, the client's
    // cipher order, ALPN http/1.1 when the client offers it (and none when it offers only
    // others). Throws std::runtime_error, one line naming the file, when a file is missing or
    // unreadable as PEM, or the key does not belong to the certificate.
    explicit TlsContext(TlsFiles files, std::chrono::steady_clock::duration look_interval = TLS_LOOK_INTERVAL);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // The context for the next connection; connections keep theirs as long as they hold it.
    // At most once per look interval it compares the files' modification times and sizes with
    // the loaded ones and loads a changed pair; a pair that fails to load is logged as ERROR
    // once and the old context stays. Never throws for a bad pair.
    std::shared_ptr<boost::asio::ssl::context> current();

    // Logs a WARNING when the served certificate expires within TLS_EXPIRY_WARNING_AHEAD of
    // now or has expired, at most once a day (each load logs it too). For a timer.
    void check_expiry(std::chrono::system_clock::time_point now);

private:
    struct FileStamp {
        std::filesystem::file_time_type modified;
        std::uintmax_t size = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct PairStamp {
        std::optional<FileStamp> certificate;
        std::optional<FileStamp> key;
        bool operator==(const PairStamp&) const = default;
    };
    PairStamp stamp_files() const;
    void warn_if_expiring(std::chrono::system_clock::time_point now);

    const TlsFiles files_;
    const std::chrono::steady_clock::duration look_interval_;
    std::mutex lock_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::chrono::system_clock::time_point not_after_;
    std::optional<std::chrono::system_clock::time_point> warned_at_;
    PairStamp loaded_;
    // The stamp of the last pair that failed to load, so that it is reported once, not at every look.
    std::optional<PairStamp> refused_;
    std::chrono::steady_clock::time_point next_look_;
};

}  // namespace mirrovane
