#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/bucket.hpp"

namespace mirrovane {

// Everything the server takes from outside, fixed once at start-up and only read afterwards.
struct Settings {
    // Where the server's own files are: config.json; users.json, idempotency.sqlite3 and a
    // relative "spool_dir" below STATE_DIR; the log in LOG_DIR. All beside the program unless
    // the environment names other folders (see read_settings).
    std::filesystem::path CONFIG_PATH;
    std::filesystem::path STATE_DIR;
    std::filesystem::path LOG_DIR;
    // "upload_root" exactly as written; empty optional when the value is not a JSON text,
    // which start-up accepts but every upload that needs the folder then fails on.
    std::optional<std::string> UPLOAD_ROOT;
    // How "upload_root" reads in the log: the text itself, or the JSON value when not a text.
    std::string upload_root_shown;
    // Range is checked when the port is opened, not here.
    std::int64_t PORT = 5001;
    std::filesystem::path USERS_PATH;
    // "upload_token": the bearer token every upload must carry; empty when uploads need none.
    // Never to be logged.
    std::string UPLOAD_TOKEN;
    // The records of answered Idempotency-Keys, beside users.json, and how long they are kept.
    std::filesystem::path IDEMPOTENCY_PATH;
    std::int64_t IDEMPOTENCY_DAYS = 7;
    // "reserve_free_mib": free space an upload must leave on the store's file system, so that
    // the registry and the log still find room; 0 when uploads may fill it.
    std::int64_t RESERVE_FREE_MIB = 64;
    // "metrics": whether GET /metrics is served; "metrics_token": the bearer token it then
    // needs, empty when it needs none. Never to be logged.
    bool METRICS = false;
    std::string METRICS_TOKEN;
    // An "upload_root" of "s3://BUCKET" or "s3://BUCKET/PREFIX": the object store that keeps
    // photos, users.json and the records, from "s3_endpoint", "s3_region" and the credentials
    // ("s3_access_key_id" and "s3_secret_access_key", or else the environment's
    // AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, or else the shared
    // credentials file, read again while the server runs). Nothing for a folder.
    // The credentials are never to be logged.
    std::optional<S3Bucket> BUCKET;
    // "spool_dir": where photos are received before they are sent to the object store; a
    // relative one lies below STATE_DIR. STATE_DIR/spool when absent.
    std::filesystem::path SPOOL_DIR;
    // "resumable": whether uploads may arrive in several requests;
    // "resumable_hours": how long a partial upload nobody touches is kept; "resumable_max_mib":
    // the largest such upload.
    bool RESUMABLE = true;
    double RESUMABLE_HOURS = 24;
    std::int64_t RESUMABLE_MAX_MIB = 10240;
    // "tls_cert_file" and "tls_key_file": the PEM certificate (its chain after it) and key the
    // port serves TLS with, a relative one below config.json's folder; both empty for plain HTTP.
    std::filesystem::path TLS_CERT_FILE;
    std::filesystem::path TLS_KEY_FILE;
};

// The process's own environment.
std::optional<std::string> process_environment(const char* name);

// The largest "reserve_free_mib" accepted: 1 TiB.
inline constexpr std::int64_t MAX_RESERVE_FREE_MIB = 1024 * 1024;

inline constexpr int MAX_RESUMABLE_HOURS = 24 * 366;
inline constexpr std::int64_t MAX_RESUMABLE_MAX_MIB = 1024 * 1024;

// The shortest "upload_token" and "metrics_token" accepted, in characters.
inline constexpr std::size_t MIN_UPLOAD_TOKEN_CHARACTERS = 16;

// The environment variables that move the server's files away from the program's folder, as a
// package installs it: config.json into MIRROVANE_CONFIG_DIR, users.json, the records and the
// spool into MIRROVANE_STATE_DIR, the log into MIRROVANE_LOG_DIR. Each one absent or empty
// keeps its files in base_dir (the log in base_dir/logs).
inline constexpr const char* CONFIG_DIR_VARIABLE = "MIRROVANE_CONFIG_DIR";
inline constexpr const char* STATE_DIR_VARIABLE = "MIRROVANE_STATE_DIR";
inline constexpr const char* LOG_DIR_VARIABLE = "MIRROVANE_LOG_DIR";

// Reads config.json from base_dir, or from the folder the environment names (above). Throws
// std::runtime_error with one line that names the file and the problem (missing, unreadable, not JSON, not an object, no "upload_root",
// a "port" that is no whole number, an "upload_token" that is no text or too short, an
// "idempotency_days" that is no whole number from 1 to 36500, a "reserve_free_mib" that is no
// whole number from 0 to MAX_RESERVE_FREE_MIB, a "resumable" that is no true or false, a
// "resumable_hours" that is no number above 0 and at most MAX_RESUMABLE_HOURS, a
// "resumable_max_mib" that is no whole number from 1 to MAX_RESUMABLE_MAX_MIB, a "metrics" that is no
// true or false, a "metrics_token" like a bad "upload_token"; for an object store a bucket or
// prefix that cannot be used, no "s3_endpoint", a "s3_region" or "spool_dir" that is no usable
// text, no credentials; one of "tls_cert_file" and "tls_key_file" without the other, or either
// no text or empty). The credentials come from `environment` when config.json has none:
// its AWS_* keys, or the shared credentials file it names (see credentials.hpp).
Settings read_settings(const std::filesystem::path& base_dir, const Environment& environment = process_environment);

// The size and free space of the file system that holds the upload root, or will hold it once
// the first upload makes it. Nothing without a usable upload root or when the OS cannot tell.
std::optional<std::filesystem::space_info> store_space(const Settings& settings);

// The "port" forms accepted in config.json, given as JSON text (for tests and read_settings):
// an integer, a number with its fraction dropped, or a text holding an optional sign and
// decimal digits with white space around. Returns nothing for anything else.
std::optional<std::int64_t> port_from_json(const std::string& json_text);

}  // namespace mirrovane
