#include "server/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/os.hpp"
#include "text/json_text.hpp"
#include "text/text.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view OBJECT_STORE_SCHEME = "s3://";

[[noreturn]] void refuse(const std::string& problem) {
    throw std::runtime_error("config.json: " + problem);
}

// A port outside what an int64 holds cannot be opened either; clamping keeps it out of range.
std::int64_t clamp_to_int64(double value) {
    constexpr double limit = 9223372036854775807.0;
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(value));
}

std::optional<std::int64_t> port_from_text(std::string_view text) {
    text = trim_ascii(text, " \t\n\v\f\r");
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Too many digits is still a whole number, just one no port can have.
        if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) value = std::numeric_limits<std::int64_t>::max();
        else value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> port_from(const json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) return clamp_to_int64(value.get<double>());
    if (value.is_string()) return port_from_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::string read_config_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse("cannot be opened: " + to_utf8(path));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) refuse("cannot be read: " + to_utf8(path));
    if (std::string_view(text).substr(0, UTF8_BOM.size()) == UTF8_BOM) text.erase(0, UTF8_BOM.size());
    return text;
}

// A JSON whole number from min to max; a fraction or a text here is more likely a slip than a wish.
std::optional<std::int64_t> whole_number_in(const json& value, std::int64_t min, std::int64_t max) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) return std::nullopt;
    const std::int64_t number = value.get<std::int64_t>();
    if (number < min || number > max) return std::nullopt;
    return number;
}

// Characters, not bytes: a token of 16 accented letters is as long as one of 16 ASCII letters.
std::size_t character_count(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

// A key's bearer token; empty when the key is absent.
std::string bearer_token(const json& config, const std::string& key) {
    const auto token = config.find(key);
    if (token == config.end()) return {};
    // The message never shows the value: it is a secret, even when it is too short.
    if (!token->is_string() || character_count(token->get_ref<const std::string&>()) < MIN_UPLOAD_TOKEN_CHARACTERS)
        refuse("\"" + key + "\" must be a text of at least " + std::to_string(MIN_UPLOAD_TOKEN_CHARACTERS) +
               " characters");
    return token->get<std::string>();
}

// A text key, nothing when absent; anything but a text is refused.
std::optional<std::string> text_of(const json& config, const std::string& key) {
    const auto value = config.find(key);
    if (value == config.end()) return std::nullopt;
    if (!value->is_string()) refuse("\"" + key + "\" is not a text");
    return value->get<std::string>();
}

bool has_control_or_space(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

bool is_made_of(std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

// The "PREFIX/" of "s3://BUCKET/PREFIX", empty for none. Empty, "." and ".." segments are
// refused: URLs fold them away, so the key written would not be the one named.
std::string object_prefix(std::string_view prefix, const std::string& root) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.empty()) return {};
    std::string_view rest = prefix;
    while (true) {
        const std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.empty() || segment == "." || segment == ".." ||
            std::any_of(segment.begin(), segment.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            refuse("\"upload_root\" has a prefix that cannot name objects: " + json_text(json(root)));
        if (segment.size() == rest.size()) break;
        rest.remove_prefix(segment.size() + 1);
    }
    return std::string(prefix) + "/";
}

// The keys of the shared credentials file, the last place the AWS tools look, which a job
// that rotates them may rewrite while the server runs.
std::shared_ptr<CredentialsFromFile> credentials_from_shared_file(const Environment& environment) {
    const std::optional<SharedCredentialsFile> file = shared_credentials_file(environment);
    const std::string none = "no credentials for the object store: set \"s3_access_key_id\" and "
                             "\"s3_secret_access_key\", the environment's AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, "
                             "or a profile in the shared credentials file";
    if (!file) refuse(none + " (no AWS_SHARED_CREDENTIALS_FILE and no home folder)");
    std::error_code ec;
    if (!fs::exists(file->path, ec)) refuse(none + " (" + to_utf8(file->path) + " does not exist)");
    try {
        return std::make_shared<CredentialsFromFile>(*file);
    } catch (const std::exception& e) {
        refuse(none + ": " + e.what());
    }
}

// The object store an "upload_root" of "s3://BUCKET[/PREFIX]" names, with the keys that go
// with it. Credentials come from config.json, both or neither, or else from the environment,
// or else from the shared credentials file, in the order the AWS tools take them.
S3Bucket object_store_from(const json& config, const std::string& root, const Environment& environment) {
    S3Bucket bucket;
    const std::string_view rest = std::string_view(root).substr(OBJECT_STORE_SCHEME.size());
    const std::size_t slash = rest.find('/');
    bucket.name = std::string(rest.substr(0, slash));
    // Path-style URLs carry the name as it is: no character of it may need escaping.
    if (bucket.name.empty() || bucket.name.size() > 255 || !is_made_of(bucket.name, "._-"))
        refuse("\"upload_root\" names no usable bucket: " + json_text(json(root)));
    if (slash != std::string_view::npos) bucket.prefix = object_prefix(rest.substr(slash + 1), root);

    const std::optional<std::string> endpoint = text_of(config, "s3_endpoint");
    if (!endpoint) refuse("\"s3_endpoint\" is missing: an object store as \"upload_root\" needs its URL");
    // The endpoint is logged: a user name or password in it would be too.
    if (!(endpoint->starts_with("http://") || endpoint->starts_with("https://")) || endpoint->find('@') != std::string::npos ||
        has_control_or_space(*endpoint) || endpoint->find('/', endpoint->find("//") + 2) < endpoint->size() - 1)
        refuse("\"s3_endpoint\" is not an http:// or https:// URL of a host and port alone: " + json_text(json(*endpoint)));
    bucket.endpoint.url = *endpoint;
    if (const std::optional<std::string> region = text_of(config, "s3_region")) {
        if (region->empty() || !is_made_of(*region, "-_")) refuse("\"s3_region\" is not a region name: " + json_text(json(*region)));
        bucket.endpoint.region = *region;
    }

    // The messages never show the keys' values.
    const std::optional<std::string> key_id = text_of(config, "s3_access_key_id");
    const std::optional<std::string> secret = text_of(config, "s3_secret_access_key");
    if (key_id.has_value() != secret.has_value())
        refuse("\"s3_access_key_id\" and \"s3_secret_access_key\" go together: give both or neither");
    if (key_id) {
        bucket.endpoint.access_key_id = *key_id;
        bucket.endpoint.secret_access_key = *secret;
    } else {
        bucket.endpoint.access_key_id = environment("AWS_ACCESS_KEY_ID").value_or("");
        bucket.endpoint.secret_access_key = environment("AWS_SECRET_ACCESS_KEY").value_or("");
        bucket.endpoint.session_token = environment("AWS_SESSION_TOKEN").value_or("");
    }
    if (bucket.endpoint.access_key_id.empty() || bucket.endpoint.secret_access_key.empty()) {
        bucket.endpoint.access_key_id.clear();
        bucket.endpoint.secret_access_key.clear();
        bucket.endpoint.session_token.clear();
        bucket.endpoint.credentials = credentials_from_shared_file(environment);
    }
    return bucket;
}

// An empty value counts as none: a unit's "Environment=NAME=" is more likely a blank left to
// fill than a wish for the working folder.
fs::path folder_named(const Environment& environment, const char* variable, const fs::path& otherwise) {
    const std::optional<std::string> value = environment(variable);
    if (!value || value->empty()) return otherwise;
    return to_path(*value);
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::int64_t> port_from_json(const std::string& json_text) {
    return port_from(json::parse(json_text));
}

Settings read_settings(const std::filesystem::path& base_dir, const Environment& environment) {
    Settings settings;
    settings.CONFIG_PATH = folder_named(environment, CONFIG_DIR_VARIABLE, base_dir) / "config.json";
    settings.STATE_DIR = folder_named(environment, STATE_DIR_VARIABLE, base_dir);
    settings.LOG_DIR = folder_named(environment, LOG_DIR_VARIABLE, base_dir / "logs");

    json config;
    try {
        config = json::parse(read_config_text(settings.CONFIG_PATH));
    } catch (const json::exception& e) {
        refuse(std::string("is not valid JSON: ") + e.what());
    }
    if (!config.is_object()) refuse("is not a JSON object");

    const auto root = config.find("upload_root");
    if (root == config.end()) refuse("\"upload_root\" is missing");
    if (root->is_string()) {
        settings.UPLOAD_ROOT = root->get<std::string>();
        settings.upload_root_shown = *settings.UPLOAD_ROOT;
    } else {
        settings.upload_root_shown = json_text(*root);
    }

    if (const auto port = config.find("port"); port != config.end()) {
        const auto whole = port_from(*port);
        if (!whole)
            refuse("\"port\" is not a whole number: " +
                   json_text(*port));
        settings.PORT = *whole;
    }

    settings.UPLOAD_TOKEN = bearer_token(config, "upload_token");
    if (const auto days = config.find("idempotency_days"); days != config.end()) {
        // The upper bound keeps the time in milliseconds far from overflowing.
        const auto whole = whole_number_in(*days, 1, 36500);
        if (!whole) refuse("\"idempotency_days\" is not a whole number from 1 to 36500: " + json_text(*days));
        settings.IDEMPOTENCY_DAYS = *whole;
    }
    if (const auto reserve = config.find("reserve_free_mib"); reserve != config.end()) {
        const auto whole = whole_number_in(*reserve, 0, MAX_RESERVE_FREE_MIB);
        if (!whole)
            refuse("\"reserve_free_mib\" is not a whole number from 0 to " + std::to_string(MAX_RESERVE_FREE_MIB) +
                   ": " + json_text(*reserve));
        settings.RESERVE_FREE_MIB = *whole;
    }

    if (const auto metrics = config.find("metrics"); metrics != config.end()) {
        if (!metrics->is_boolean()) refuse("\"metrics\" is not true or false: " + json_text(*metrics));
        settings.METRICS = metrics->get<bool>();
    }
    settings.METRICS_TOKEN = bearer_token(config, "metrics_token");

    if (const auto resumable = config.find("resumable"); resumable != config.end()) {
        if (!resumable->is_boolean()) refuse("\"resumable\" is not true or false: " + json_text(*resumable));
        settings.RESUMABLE = resumable->get<bool>();
    }
    if (const auto hours = config.find("resumable_hours"); hours != config.end()) {
        // A year at most keeps the time in milliseconds far from overflowing.
        if (!hours->is_number() || !(hours->get<double>() > 0) || hours->get<double>() > MAX_RESUMABLE_HOURS)
            refuse("\"resumable_hours\" is not a number above 0 and at most " + std::to_string(MAX_RESUMABLE_HOURS) +
                   ": " + json_text(*hours));
        settings.RESUMABLE_HOURS = hours->get<double>();
    }
    if (const auto largest = config.find("resumable_max_mib"); largest != config.end()) {
        const auto whole = whole_number_in(*largest, 1, MAX_RESUMABLE_MAX_MIB);
        if (!whole)
            refuse("\"resumable_max_mib\" is not a whole number from 1 to " + std::to_string(MAX_RESUMABLE_MAX_MIB) +
                   ": " + json_text(*largest));
        settings.RESUMABLE_MAX_MIB = *whole;
    }

    if (settings.UPLOAD_ROOT && settings.UPLOAD_ROOT->starts_with(OBJECT_STORE_SCHEME)) {
        settings.BUCKET = object_store_from(config, *settings.UPLOAD_ROOT, environment);
        const std::optional<std::string> spool = text_of(config, "spool_dir");
        if (spool && spool->empty()) refuse("\"spool_dir\" is empty");
        settings.SPOOL_DIR = settings.STATE_DIR / (spool ? to_path(*spool) : fs::path("spool"));
    }

    const std::optional<std::string> certificate = text_of(config, "tls_cert_file");
    const std::optional<std::string> key = text_of(config, "tls_key_file");
    if (certificate.has_value() != key.has_value())
        refuse(certificate ? "\"tls_cert_file\" is set without \"tls_key_file\""
                           : "\"tls_key_file\" is set without \"tls_cert_file\"");
    if (certificate) {
        if (certificate->empty()) refuse("\"tls_cert_file\" is empty");
        if (key->empty()) refuse("\"tls_key_file\" is empty");
        const fs::path config_dir = settings.CONFIG_PATH.parent_path();
        settings.TLS_CERT_FILE = config_dir / to_path(*certificate);
        settings.TLS_KEY_FILE = config_dir / to_path(*key);
    }

    settings.USERS_PATH = settings.STATE_DIR / "users.json";
    settings.IDEMPOTENCY_PATH = settings.STATE_DIR / "idempotency.sqlite3";
    return settings;
}

std::optional<fs::space_info> store_space(const Settings& settings) {
    if (!settings.UPLOAD_ROOT) return std::nullopt;
    std::error_code ec;
    // The root may not exist yet: the first upload makes it, on the file system of the
    // nearest folder above it that does.
    const fs::path root = settings.UPLOAD_ROOT->empty() ? fs::path(".") : to_path(*settings.UPLOAD_ROOT);
    fs::path folder = fs::absolute(root, ec);
    while (!ec && !fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    const fs::space_info space = fs::space(folder, ec);
    if (ec) return std::nullopt;
    return space;
}

}  // namespace mirrovane
