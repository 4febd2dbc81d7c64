#include "store/s3_client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "store/copy_pipe.hpp"
#include "store/s3_xml.hpp"

namespace mirrovane {

namespace {

// The SHA-256 of no bytes, signed as the payload of every request without a body.
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// An error's XML is a few hundred bytes; more is kept of nothing but get_object's body and
// the listings.
constexpr std::size_t MAX_ERROR_BYTES = 64 << 10;
// A page of 1000 keys of 1024 bytes stays below this even with every byte of every key written
// as an entity ("&#x01;").
constexpr std::size_t MAX_LISTING_BYTES = 16 << 20;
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

// A request's body, from memory, from an open file or from a pipe, read from `offset` on.
// libcurl may rewind it to send it again on a fresh connection, when a kept one turned out
// closed; a pipe cannot go back, so only a body not yet begun can.
struct Body {
    std::string_view bytes;
    std::ifstream* file = nullptr;
    CopyPipe* pipe = nullptr;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool read_failed = false;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto& body = *static_cast<Body*>(context);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, body.size - body.offset));
    if (n == 0) return 0;
    if (body.pipe) {
        const std::optional<std::size_t> pulled = body.pipe->pull(buffer, n);
        if (!pulled) return CURL_READFUNC_ABORT;
        body.offset += *pulled;
        return *pulled;
    }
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
    if (body.pipe && static_cast<std::uint64_t>(offset) != body.offset) return CURL_SEEKFUNC_CANTSEEK;
    if (body.file) {
        body.file->clear();
        body.file->seekg(static_cast<std::streamoff>(offset));
        if (!*body.file) return CURL_SEEKFUNC_FAIL;
    }
    body.offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

using Take = std::function<bool(std::string_view bytes)>;

struct Received {
    S3Answer answer;
    CURL* handle = nullptr;
    std::size_t max_bytes = 0;
    const Take* take = nullptr;  // where a 2xx answer's bytes go, when not into the body
    bool too_large = false;
    bool taken_stopped = false;
    // What `take` threw: it cannot travel through libcurl, which is C.
    std::exception_ptr take_failure;
};

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto& received = *static_cast<Received*>(context);
    const std::size_t n = size * count;
    long status = 0;
    if (received.take) curl_easy_getinfo(received.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status / 100 == 2) {
        try {
            if ((*received.take)(std::string_view(data, n))) return n;
            received.taken_stopped = true;
        } catch (...) {
            received.take_failure = std::current_exception();
        }
        return 0;  // stops the transfer
    }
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

std::string unquoted(std::string_view etag) { return std::string(trimmed(etag, "\"")); }

std::uint64_t number_of(std::string_view text) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::string transport_error_code(CURLcode code, const Received& received) {
    if (received.too_large) return "TooLarge";
    if (received.taken_stopped) return "Aborted";
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST: return "ConnectFailed";
        case CURLE_OPERATION_TIMEDOUT: return "Timeout";
        case CURLE_ABORTED_BY_CALLBACK: return "Aborted";
        default: return "TransportError";
    }
}

// Every byte but A-Z a-z 0-9 - . _ ~ (and '/' when kept_slash) as %XX: SigV4's encoding.
std::string percent_encoded(std::string_view text, bool keep_slash) {
    constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && keep_slash)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += DIGITS[byte >> 4];
            encoded += DIGITS[byte & 0xF];
        }
    }
    return encoded;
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
    Body* body = nullptr;  // a PUT's
    std::size_t max_bytes = MAX_ERROR_BYTES;
    const Take* take = nullptr;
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
    Received received{.handle = h, .max_bytes = request.max_bytes, .take = request.take};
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
            // libcurl 7.88 waits for 100 Continue before every PUT's body, a few bytes too, and that
            // stays: an empty "Expect:" line, which would leave the header out, makes the store
            // refuse libcurl's signature; and a body sent without waiting, the header still sent,
            // is left unread when the store refuses the PUT (403, 404), to be read as the start of
            // the next request on the connection.
            break;
    }

    const CURLcode code = curl_easy_perform(h);
    if (received.take_failure) std::rethrow_exception(received.take_failure);
    S3Answer& answer = received.answer;
    if (code != CURLE_OK) {
        answer.status = 0;
        answer.error_code = transport_error_code(code, received);
        answer.message = received.taken_stopped ? "the receiver of the body stopped it"
                         : error_text[0]        ? error_text
                                                : curl_easy_strerror(code);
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

// A query written as SigV4 signs it. libcurl 7.88 signs the query exactly as the URL has it,
// while the gateway signs its canonical form (tried against it): parameters sorted by name,
// each with an '=' even when empty ("uploads="), values percent-encoded with nothing but
// A-Z a-z 0-9 - . _ ~ left as they are and upper-case hex ('/' as %2F, ' ' as %20, '~' as is).
// Anything else is refused as SignatureDoesNotMatch, so the URL is written in that form.
using Query = std::vector<std::pair<std::string_view, std::string_view>>;

std::string query_of(Query parameters) {
    std::sort(parameters.begin(), parameters.end());
    std::string query;
    for (const auto& [name, value] : parameters) {
        query += query.empty() ? '?' : '&';
        query += name;
        query += '=';
        query += percent_encoded(value, false);
    }
    return query;
}

std::vector<std::string> condition_headers(const PutCondition& condition) {
    std::vector<std::string> lines;
    if (condition.if_absent) lines.emplace_back("If-None-Match: *");
    if (!condition.if_match.empty()) lines.push_back("If-Match: " + condition.if_match);
    return lines;
}

std::vector<std::string> put_headers(const PutCondition& condition, const ObjectMetadata& metadata) {
    std::vector<std::string> lines = condition_headers(condition);
    for (const auto& [name, value] : metadata) lines.push_back("x-amz-meta-" + name + ": " + value);
    return lines;
}

// A 200 that lacks what it must hold is no answer a caller can use.
void refuse_as_bad(S3Answer& answer, std::string message) {
    answer.status = 0;
    answer.error_code = "BadAnswer";
    answer.message = std::move(message);
}

// GET of a listing of the bucket, whose 200 must hold a `root` element.
S3Answer get_listing(const S3Endpoint& endpoint, std::string_view bucket, const Query& query, std::string_view root) {
    S3Answer answer = perform(endpoint, {.method = Method::get,
                                         .url = object_url(endpoint, bucket, {}) + query_of(query),
                                         .max_bytes = MAX_LISTING_BYTES});
    if (answer.status == 200 && answer.body.find("<" + std::string(root)) == std::string::npos) {
        refuse_as_bad(answer, "the service's listing holds no " + std::string(root));
    }
    return answer;
}

}  // namespace

bool names_no_object(const S3Answer& answer) { return answer.status == 404 && answer.error_code != "NoSuchBucket"; }

void abort_store_requests(bool aborted) { requests_aborted = aborted; }

std::string url_path_of(std::string_view key) { return percent_encoded(key, true); }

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
    S3Answer answer = perform(endpoint, {.method = Method::put,
                                         .url = object_url(endpoint, bucket, key),
                                         .payload_sha256 = sha256_hex,
                                         .headers = put_headers(condition, metadata),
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

S3Answer get_object_streamed(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                             const std::function<bool(std::string_view bytes)>& take, std::string_view if_match) {
    Request request{.method = Method::get, .url = object_url(endpoint, bucket, key), .take = &take};
    if (!if_match.empty()) request.headers.push_back("If-Match: " + std::string(if_match));
    return perform(endpoint, request);
}

S3Answer copy_objects_through(const S3Endpoint& endpoint, std::string_view bucket, const std::vector<ObjectPiece>& from,
                              std::string_view to_key, std::string_view sha256_hex, const PutCondition& condition,
                              const ObjectMetadata& metadata) {
    std::uint64_t size = 0;
    for (const ObjectPiece& piece : from) size += piece.size;
    CopyPipe pipe(size, requests_aborted);
    S3Answer got{.status = 200};
    bool piece_mismatch = false;
    std::exception_ptr get_failure;
    std::jthread getter([&] {
        try {
            for (const ObjectPiece& piece : from) {
                // Only this thread pushes: the count needs no lock here.
                const std::uint64_t before = pipe.pushed;
                got = get_object_streamed(endpoint, bucket, piece.key,
                                          [&](std::string_view bytes) { return pipe.push(bytes); });
                if (got.status / 100 != 2) break;
                if (pipe.pushed - before != piece.size) {
                    piece_mismatch = true;
                    break;
                }
            }
        } catch (...) {
            get_failure = std::current_exception();
        }
        pipe.end_get(got.status / 100 == 2 && !piece_mismatch);
    });
    // However the PUT ends, even by throwing, the GET is told before `getter` joins it.
    struct EndPut {
        CopyPipe& pipe;
        ~EndPut() { pipe.end_put(); }
    } const end_put{pipe};

    // An empty PUT reads nothing and would be stored at once, so it waits for the GET first.
    bool send = size > 0;
    if (!send) {
        std::unique_lock lock(pipe.mutex);
        send = pipe.wait(lock, [&] { return pipe.get_ended; }) && pipe.get_complete;
    }
    Body body{.pipe = &pipe, .size = size};
    S3Answer put;
    if (send) {
        put = perform(endpoint, {.method = Method::put,
                                 .url = object_url(endpoint, bucket, to_key),
                                 .payload_sha256 = sha256_hex,
                                 .headers = put_headers(condition, metadata),
                                 .body = &body});
    }
    pipe.end_put();
    getter.join();
    if (get_failure) std::rethrow_exception(get_failure);
    // Only a GET that ended with all `size` bytes lets the PUT finish, so a stored copy is the
    // source's whole.
    if (put.status / 100 == 2 || pipe.stopped_for_put) return put;
    if (pipe.too_long || piece_mismatch || (got.status / 100 == 2 && pipe.pushed != size)) {
        return {.error_code = "SizeMismatch",
                .message = piece_mismatch ? std::string("a source holds more or fewer bytes than its piece")
                                          : "the sources hold more or fewer than " + std::to_string(size) + " bytes"};
    }
    // A GET that failed on its own says why nothing was copied; after a whole GET, the PUT does.
    return got.status / 100 == 2 ? put : got;
}

S3Answer copy_object_through(const S3Endpoint& endpoint, std::string_view bucket, std::string_view from_key,
                             std::uint64_t size, std::string_view to_key, std::string_view sha256_hex,
                             const PutCondition& condition, const ObjectMetadata& metadata) {
    return copy_objects_through(endpoint, bucket, {{std::string(from_key), size}}, to_key, sha256_hex, condition,
                                metadata);
}

ObjectListing list_objects(const S3Endpoint& endpoint, std::string_view bucket, std::string_view prefix,
                           std::string_view continuation_token, int max_keys) {
    const std::string max = std::to_string(max_keys);
    Query query{{"list-type", "2"}, {"max-keys", max}, {"prefix", prefix}};
    if (!continuation_token.empty()) query.emplace_back("continuation-token", continuation_token);
    ObjectListing listing{.answer = get_listing(endpoint, bucket, query, "ListBucketResult")};
    S3Answer& answer = listing.answer;
    if (answer.status != 200) return listing;
    for (const std::string_view entry : xml_elements_of(answer.body, "Contents")) {
        listing.objects.push_back({.key = xml_text_of(entry, "Key"),
                                   .size = number_of(xml_text_of(entry, "Size")),
                                   .last_modified_ms = ms_since_epoch_of(xml_text_of(entry, "LastModified")),
                                   .etag = unquoted(xml_text_of(entry, "ETag"))});
    }
    if (xml_text_of(answer.body, "IsTruncated") == "true") {
        listing.next_token = xml_text_of(answer.body, "NextContinuationToken");
        if (listing.next_token.empty()) refuse_as_bad(answer, "the service's listing goes on but names no token");
    }
    answer.body.clear();
    return listing;
}

}  // namespace mirrovane
