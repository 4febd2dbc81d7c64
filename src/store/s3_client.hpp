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
#include <cstdint>
#include <filesystem>
#include <functional>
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
// broken off) or none that could be used; `error_code` is then "ConnectFailed", "Timeout",
// "TooLarge", "Aborted", "TransportError", "BadAnswer" (a 200 whose body lacks what it must
// hold) or "SizeMismatch" (copy_object_through's source), and `message` says more. For an
// HTTP error `error_code` is the service's own code ("PreconditionFailed", "NoSuchKey", ...)
// when its body names one.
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

// GET whose bytes go to `take` as they arrive, never held whole; `take` sees only a 2xx
// answer's bytes, an error's XML is kept in `body`. `take` returning false ends the request
// with status 0 and error_code "Aborted", as abort_store_requests does; what `take` throws is
// thrown from here. A non-empty if_match sends If-Match with that ETag (412 when the object
// has another).
S3Answer get_object_streamed(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                             const std::function<bool(std::string_view bytes)>& take, std::string_view if_match = {});

// DELETE: 204 whether or not the key existed.
S3Answer delete_object(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key);

// One object of several whose bytes, one after the other, make another: its key and size.
struct ObjectPiece {
    std::string key;
    std::uint64_t size = 0;
};

// The objects `from` stored again, one after the other, as one object under to_key, their
// bytes streamed through this process: GETs into a PUT at the same time, through a buffer of
// 1 MiB, so that no object is ever held whole. The PUT carries `condition`, `metadata` and
// sha256_hex (the SHA-256 the bytes must have, checked by the store). It is only completed once
// every GET has ended with exactly its piece's size, so a source that is shorter or longer, or
// whose answer breaks off, never becomes part of a copy. Returns the PUT's answer; when a GET
// failed on its own that GET's instead (404 for a missing source, 0 "SizeMismatch" for one of
// another size), so that a caller tells "a source is gone" from "the name is taken" (412).
// Throws std::runtime_error.
S3Answer copy_objects_through(const S3Endpoint& endpoint, std::string_view bucket, const std::vector<ObjectPiece>& from,
                              std::string_view to_key, std::string_view sha256_hex, const PutCondition& condition = {},
                              const ObjectMetadata& metadata = {});

// The same for one object of `size` bytes.
S3Answer copy_object_through(const S3Endpoint& endpoint, std::string_view bucket, std::string_view from_key,
                             std::uint64_t size, std::string_view to_key, std::string_view sha256_hex,
                             const PutCondition& condition = {}, const ObjectMetadata& metadata = {});

struct ListedObject {
    std::string key;  // the whole key, prefix included
    std::uint64_t size = 0;
    std::int64_t last_modified_ms = 0;  // since the epoch; 0 when the service's text is unreadable
    std::string etag;                   // without quotes
};

struct ObjectListing {
    S3Answer answer;  // the request's; with status 200 its body is left empty
    std::vector<ListedObject> objects;
    std::string next_token;  // empty: this was the last page
};

// ListObjectsV2 of the keys below prefix: a page of at most max_keys, from
// continuation_token (empty: the first page). A 200 saying there is more without saying where
// it goes on is 0 "BadAnswer".
ObjectListing list_objects(const S3Endpoint& endpoint, std::string_view bucket, std::string_view prefix,
                           std::string_view continuation_token = {}, int max_keys = 1000);

// Whether an answer says that the key holds no object: a 404 for anything but the bucket's
// own absence, which no write under the key can mend.
bool names_no_object(const S3Answer& answer);

// The key as it goes into a path-style URL: every byte but A-Z a-z 0-9 - . _ ~ and / written
// as %XX, which is also the form SigV4 signs.
std::string url_path_of(std::string_view key);

}  // namespace mirrovane
