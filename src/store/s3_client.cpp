#include "store/s3_client.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <curl/curl.h>

#include "platform/hash.hpp"
#include "platform/os.hpp"

namespace mirrovane {

namespace {

// The SHA-256 of no bytes, signed as the payload of every request without a body.
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// An error's XML is a few hundred bytes; more is kept of nothing but get_object's body.
constexpr std::size_t MAX_ERROR_BYTES = 64 << 10;
// Set once, when the server stops: read by every request's progress callback.
std::atomic<bool> requests_aborted{false};

// libcurl calls it about once a second even while nothing moves, so a stalled transfer ends
// within a second of the abort.
int continue_unless_aborted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return requests_aborted.load(std::memory_order_relaxed) ? 1 : 0;
}

// Easy handles for reuse, so that requests find their connection to the service still open.
// libcurl's global set-up runs once, before the first handle; its clean-up is left to the
// process's end, since a handle may still be in use on another thread while statics go.
struct HandlePool {
    HandlePool() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl did not start");
    }
    ~HandlePool() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }
    std::mutex mutex;
    std::vector<CURL*> idle;
};

HandlePool& handle_pool() {
    static HandlePool pool;
    return pool;
}

struct ReturnHandle {
    void operator()(CURL* handle) const {
        auto& pool = handle_pool();
        curl_easy_reset(handle);
        const std::lock_guard lock(pool.mutex);
        if (pool.idle.size() < MAX_KEPT_CONNECTIONS) {
            pool.idle.push_back(handle);
        } else {
            curl_easy_cleanup(handle);
        }
    }
};
using Handle = std::unique_ptr<CURL, ReturnHandle>;

Handle take_handle() {
    auto& pool = handle_pool();
    {
        const std::lock_guard lock(pool.mutex);
        if (!pool.idle.empty()) {
            CURL* handle = pool.idle.back();
            pool.idle.pop_back();
            return Handle(handle);
        }
    }
    CURL* handle = curl_easy_init();
    if (!handle) throw std::runtime_error("libcurl could not make a request handle");
    return Handle(handle);
}

struct HeaderList {
    ~HeaderList() { curl_slist_free_all(list); }
    // A value with a line break would add headers of its own choosing; the text of the
    // refusal leaves the value out, since it may be a session token.
    void add(const std::string& line) {
        if (line.find_first_of("\r\n") != std::string::npos) {
            throw std::runtime_error("a request header with a line break cannot be sent");
        }
        curl_slist* longer = curl_slist_append(list, line.c_str());
        if (!longer) throw std::runtime_error("out of memory for a request header");
        list = longer;
    }
    curl_slist* list = nullptr;
};

// A request's body, from memory or from an open file, read from `offset` on. libcurl may
// rewind it to send it again on a fresh connection, when a kept one turned out closed.
struct Body {
    std::string_view bytes;
    std::ifstream* file = nullptr;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool read_failed = false;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto& body = *static_cast<Body*>(context);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, body.size - body.offset));
    if (body.file) {
        body.file->read(buffer, static_cast<std::streamsize>(n));
        // A file cut shorter than its announced size fails the request instead of sending less.
        if (static_cast<std::size_t>(body.file->gcount()) != n) {
            body.read_failed = true;
            return CURL_READFUNC_ABORT;
        }
    } else {
        std::memcpy(buffer, body.bytes.data() + body.offset, n);
    }
    body.offset += n;
    return n;
}

int seek_body(void* context, curl_off_t offset, int origin) {
    auto& body = *static_cast<Body*>(context);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > body.size) return CURL_SEEKFUNC_FAIL;
    if (body.file) {
        body.file->clear();
        body.file->seekg(static_cast<std::streamoff>(offset));
        if (!*body.file) return CURL_SEEKFUNC_FAIL;
    }
    body.offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

struct Received {
    S3Answer answer;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto& received = *static_cast<Received*>(context);
    const std::size_t n = size * count;
    if (received.answer.body.size() + n > received.max_bytes) {
        received.too_large = true;
        return 0;  // stops the transfer
    }
    received.answer.body.append(data, n);
    return n;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_lower(std::string_view line, std::string_view lower_prefix) {
    return line.size() > lower_prefix.size() &&
           std::equal(lower_prefix.begin(), lower_prefix.end(), line.begin(),
                      [](char a, char b) { return a == lower(b); });
}

std::string_view trimmed(std::string_view value, std::string_view junk) {
    value.remove_prefix(std::min(value.find_first_not_of(junk), value.size()));
    value.remove_suffix(value.size() - std::min(value.find_last_not_of(junk) + 1, value.size()));
    return value;
}

// The service decides how many metadata headers it sends; more than these are not kept.
constexpr std::size_t MAX_METADATA_ENTRIES = 64;

std::size_t receive_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& received = *static_cast<Received*>(context);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    constexpr std::string_view ETAG = "etag:";
    constexpr std::string_view META = "x-amz-meta-";
    if (starts_with_lower(line, ETAG)) {
        received.answer.etag = std::string(trimmed(trimmed(line.substr(ETAG.size()), " \t\r\n"), "\""));
    } else if (starts_with_lower(line, META) && received.answer.metadata.size() < MAX_METADATA_ENTRIES) {
        const std::string_view rest = line.substr(META.size());
        const std::size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            std::string name(rest.substr(0, colon));
            for (char& c : name) c = lower(c);
            received.answer.metadata.emplace_back(std::move(name), trimmed(rest.substr(colon + 1), " \t\r\n"));
        }
    }
    return n;
}

// The service's <Code> from an error's XML body, when it has one.
std::string error_code_of(std::string_view xml) {
    const auto start = xml.find("<Code>");
    if (start == std::string_view::npos) return {};
    const auto end = xml.find("</Code>", start);
    if (end == std::string_view::npos) return {};
    return std::string(xml.substr(start + 6, std::min<std::size_t>(end - start - 6, 64)));
}

std::string transport_error_code(CURLcode code, bool too_large) {
    if (too_large) return "TooLarge";
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST: return "ConnectFailed";
        case CURLE_OPERATION_TIMEDOUT: return "Timeout";
        case CURLE_ABORTED_BY_CALLBACK: return "Aborted";
        default: return "TransportError";
    }
}

void set(CURL* handle, CURLoption option, auto value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw std::runtime_error("libcurl refused an option of an object store request");
    }
}

enum class Method { head, get, put, remove };

struct Request {
    Method method;
    std::string url;
    std::string_view payload_sha256 = EMPTY_SHA256;
    std::vector<std::string> headers;
    Body* body = nullptr;
    std::size_t max_bytes = MAX_ERROR_BYTES;
};

// The keys this request is signed with: taken anew for each, since a rotating job may have
// replaced them since the last.
Credentials keys_of(const S3Endpoint& endpoint) {
    if (endpoint.credentials) return current_credentials(*endpoint.credentials);
    return {endpoint.access_key_id, endpoint.secret_access_key, endpoint.session_token};
}

S3Answer perform(const S3Endpoint& endpoint, const Request& request) {
    if (requests_aborted) return {.error_code = "Aborted", .message = "requests to the store were aborted"};
    const Handle handle = take_handle();
    CURL* h = handle.get();
    Received received{.max_bytes = request.max_bytes};
    char error_text[CURL_ERROR_SIZE] = {};
    const Credentials keys = keys_of(endpoint);

    HeaderList headers;
    headers.add("x-amz-content-sha256: " + std::string(request.payload_sha256));
    if (!keys.session_token.empty()) headers.add("x-amz-security-token: " + keys.session_token);
    for (const auto& line : request.headers) headers.add(line);

    const std::string sigv4 = "aws:amz:" + endpoint.region + ":s3";
    set(h, CURLOPT_URL, request.url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The store is named in the configuration; a proxy from the environment is not taken.
    set(h, CURLOPT_PROXY, "");
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoint.connect_timeout.count()));
    set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(endpoint.stall_timeout.count()));
    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    set(h, CURLOPT_USERNAME, keys.access_key_id.c_str());
    set(h, CURLOPT_PASSWORD, keys.secret_access_key.c_str());
    set(h, CURLOPT_HTTPHEADER, headers.list);
    set(h, CURLOPT_WRITEFUNCTION, receive_body);
    set(h, CURLOPT_WRITEDATA, &received);
    set(h, CURLOPT_HEADERFUNCTION, receive_header);
    set(h, CURLOPT_HEADERDATA, &received);
    set(h, CURLOPT_XFERINFOFUNCTION, continue_unless_aborted);
    set(h, CURLOPT_NOPROGRESS, 0L);
    switch (request.method) {
        case Method::head: set(h, CURLOPT_NOBODY, 1L); break;
        case Method::get: break;
        case Method::remove: set(h, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        case Method::put:
            set(h, CURLOPT_UPLOAD, 1L);
            set(h, CURLOPT_READFUNCTION, read_body);
            set(h, CURLOPT_READDATA, request.body);
            set(h, CURLOPT_SEEKFUNCTION, seek_body);
            set(h, CURLOPT_SEEKDATA, request.body);
            set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size));
            break;
    }

    const CURLcode code = curl_easy_perform(h);
    S3Answer& answer = received.answer;
    if (code != CURLE_OK) {
        answer.status = 0;
        answer.error_code = transport_error_code(code, received.too_large);
        answer.message = error_text[0] ? error_text : curl_easy_strerror(code);
        answer.body.clear();
        return std::move(answer);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    if (answer.status >= 300 && answer.status != 304) answer.error_code = error_code_of(answer.body);
    if (endpoint.credentials && refuses_credentials(answer.error_code)) credentials_refused(*endpoint.credentials, keys);
    return std::move(answer);
}

std::string object_url(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key) {
    std::string url = endpoint.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += '/';
    url += url_path_of(bucket);
    if (!key.empty()) {
        url += '/';
        url += url_path_of(key);
    }
    return url;
}

std::vector<std::string> condition_headers(const PutCondition& condition) {
    std::vector<std::string> lines;
    if (condition.if_absent) lines.emplace_back("If-None-Match: *");
    if (!condition.if_match.empty()) lines.push_back("If-Match: " + condition.if_match);
    return lines;
}

}  // namespace

bool names_no_object(const S3Answer& answer) { return answer.status == 404 && answer.error_code != "NoSuchBucket"; }

void abort_store_requests(bool aborted) { requests_aborted = aborted; }

std::string url_path_of(std::string_view key) {
    constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string path;
    path.reserve(key.size());
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            path += c;
        } else {
            path += '%';
            path += DIGITS[byte >> 4];
            path += DIGITS[byte & 0xF];
        }
    }
    return path;
}

S3Answer head_bucket(const S3Endpoint& endpoint, std::string_view bucket) {
    return perform(endpoint, {.method = Method::head, .url = object_url(endpoint, bucket, {})});
}

S3Answer put_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                    std::string_view bytes, const PutCondition& condition) {
    Body body{.bytes = bytes, .size = bytes.size()};
    const std::string sha256 = to_hex(hash_of(HashAlgorithm::sha256, bytes));
    return perform(endpoint, {.method = Method::put,
                              .url = object_url(endpoint, bucket, key),
                              .payload_sha256 = sha256,
                              .headers = condition_headers(condition),
                              .body = &body});
}

S3Answer put_object_file(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                         const std::filesystem::path& file, std::string_view sha256_hex,
                         const PutCondition& condition, const ObjectMetadata& metadata) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + to_utf8(file) + " to send it to the object store");
    Body body{.file = &in, .size = static_cast<std::uint64_t>(in.tellg())};
    in.seekg(0);
    std::vector<std::string> headers = condition_headers(condition);
    for (const auto& [name, value] : metadata) headers.push_back("x-amz-meta-" + name + ": " + value);
    S3Answer answer = perform(endpoint, {.method = Method::put,
                                         .url = object_url(endpoint, bucket, key),
                                         .payload_sha256 = sha256_hex,
                                         .headers = std::move(headers),
                                         .body = &body});
    // A read failure shows as an aborted transfer; it is this side's failure, not the store's.
    if (body.read_failed) throw std::runtime_error("cannot read " + to_utf8(file) + " while sending it to the object store");
    return answer;
}

S3Answer get_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                    std::string_view if_none_match, std::size_t max_bytes) {
    Request request{.method = Method::get, .url = object_url(endpoint, bucket, key), .max_bytes = max_bytes};
    if (!if_none_match.empty()) request.headers.push_back("If-None-Match: " + std::string(if_none_match));
    return perform(endpoint, request);
}

S3Answer head_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key) {
    S3Answer answer = perform(endpoint, {.method = Method::head, .url = object_url(endpoint, bucket, key)});
    if (answer.status < 400) return answer;
    // A 404 may be the key's or the whole bucket's, a 403 the keys' or the policy's: only the
    // body tells, and only when the GET meets the same refusal.
    const S3Answer got = perform(endpoint, {.method = Method::get,
                                            .url = object_url(endpoint, bucket, key),
                                            .headers = {"Range: bytes=0-0"}});
    if (got.status == answer.status) answer.error_code = got.error_code;
    return answer;
}

S3Answer delete_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key) {
    return perform(endpoint, {.method = Method::remove, .url = object_url(endpoint, bucket, key)});
}

}  // namespace mirrovane
