#pragma once

// An S3 bucket, and the prefix under which this server keeps everything in it.

#include <string>
#include <string_view>

#include "store/s3_client.hpp"

namespace mirrovane {

struct S3Bucket {
    S3Endpoint endpoint;
    std::string name;
    // Empty, or the "PREFIX" of "s3://BUCKET/PREFIX" with one '/' after it: "site/a/".
    std::string prefix;
};

// The key of an object named `name` below the bucket's prefix.
inline std::string object_key(const S3Bucket& bucket, std::string_view name) {
    return bucket.prefix + std::string(name);
}

// Throws for an answer that is not the one hoped for, naming what was being done ("storing
// <key>"): StoreUnavailable when the store did not answer or answered 5xx (the request may
// succeed later), std::runtime_error for any other refusal.
[[noreturn]] void throw_store_failure(const S3Bucket& bucket, const S3Answer& answer, const std::string& doing);

}  // namespace mirrovane
