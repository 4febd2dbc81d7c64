#pragma once

// The requests the object store makes of an S3-compatible service: path-style, signed with
// AWS Signature Version 4, the payload's SHA-256 always sent (x-amz-content-sha256).
// Every function may be called from any thread; each request has a connection of its own,
// and connections are kept for later requests.
//
// What the service answers, errors included, comes back as data. A failure on this side
// (a file that cannot be read, no memory, the HTTP library not starting) throws
// std::runtime_error. Credentials are never part of an answer or an exception's text.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/credentials.hpp"

namespace mirrovane {

// Connections kept open for later requests, at most: as many as the object store sends at once.
inline constexpr std::size_t MAX_KEPT_CONNECTIONS = 64;

// Makes every request in progress fail within a second, and every later one at once, with
// error_code "Aborted", until called with false: a stopping server must not wait on a store
// that does not answer.
void abort_store_requests(bool aborted = true);

// Where the service is and who signs the requests; made once at start-up.
struct S3Endpoint {
    std::string url;  // scheme, host and port, such as "http://127.0.0.1:7480"
    std::string region = "us-east-1";
    // The keys, when they are fixed for the life of the process (config.json, the environment).
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty for long-term keys
    // Otherwise, where each request takes its keys from; it hears of every refusal of them.
    std::shared_ptr<CredentialsFromFile> credentials;
    std::chrono::milliseconds connect_timeout{5000};
    // A request that moves no byte, either way, for this long is given up: a frozen
    // service must not hold a request, and the upload waiting on it, forever.
    std::chrono::seconds stall_timeout{30};
};

// One answer. `status` is the HTTP status, or 0 when no answer came (refused, timed out,
// broken off); `error_code` is then "ConnectFailed", "Timeout", "TooLarge", "Aborted" or
// "TransportError", and `message` the HTTP library's description. For an HTTP error
// `error_code` is the service's own code ("PreconditionFailed", "NoSuchKey", ...) when its
// body names one.
struct S3Answer {
    long status = 0;
    std::string etag;  // without the quotes the service puts around it
    std::string error_code;
    std::string message;
    std::string body;  // get_object's bytes; an error's XML text otherwise
    // The object's user metadata (its x-amz-meta-* headers) as (name, value), the name in
    // lower case without the prefix.
    std::vector<std::pair<std::string, std::string>> metadata;
};

// User metadata sent with an object: names of lower-case letters, digits and '-', values of
// visible ASCII.
using ObjectMetadata = std::vector<std::pair<std::string, std::string>>;

// When a write may happen. `if_absent` sends If-None-Match: * (412 when the key exists);
// a non-empty `if_match` sends If-Match with that ETag (412 when the object has another).
struct PutCondition {
    bool if_absent = false;
    std::string if_match;  // without quotes, as S3Answer::etag holds it
};

// HEAD of the bucket: 200 when it exists and the keys may use it, 403, 404 otherwise.
S3Answer head_bucket(const S3Endpoint& endpoint, std::string_view bucket);

// PUT of bytes held in memory; their SHA-256 is computed here.
S3Answer put_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                    std::string_view bytes, const PutCondition& condition = {});

// PUT of a whole file, read as it is sent. sha256_hex: the file's SHA-256 as lower-case hex,
// known to the caller since it hashed the bytes as they arrived. Throws std::runtime_error
// when the file cannot be opened or read.
S3Answer put_object_file(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                         const std::filesystem::path& file, std::string_view sha256_hex,
                         const PutCondition& condition = {}, const ObjectMetadata& metadata = {});

// HEAD of an object: 200 with its ETag and user metadata, 404 when there is none. A HEAD's
// answer has no body, so the error code of a refusal is learnt with a GET of its first byte.
S3Answer head_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key);

// GET into memory. A non-empty if_none_match sends If-None-Match with that ETag: 304 and no
// body when the object still has it. A body beyond max_bytes is refused ("TooLarge").
S3Answer get_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                    std::string_view if_none_match = {}, std::size_t max_bytes = 64 << 20);

// DELETE: 204 whether or not the key existed.
S3Answer delete_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key);

// Whether an answer says that the key holds no object: a 404 for anything but the bucket's
// own absence, which no write under the key can mend.
bool names_no_object(const S3Answer& answer);

// The key as it goes into a path-style URL: every byte but A-Z a-z 0-9 - . _ ~ and / written
// as %XX, which is also the form SigV4 signs.
std::string url_path_of(std::string_view key);

}  // namespace mirrovane
