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

// The key of the object that layout.hpp names `name`, below the bucket's prefix.
inline std::string object_key(const S3Bucket& bucket, std::string_view name) {
    return bucket.prefix + std::string(name);
}

}  // namespace mirrovane
