#pragma once

// The S3 gateway the tests against an object store use, named by the MIRROVANE_TEST_S3_*
// environment variables (scripts/ceph.sh writes them to s3.env).

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "store/s3_client.hpp"

namespace mirrovane::testing {

struct Gateway {
    S3Endpoint endpoint;
    std::string bucket;
};

inline std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

inline std::optional<Gateway> gateway_from_environment() {
    Gateway gateway;
    gateway.endpoint.url = environment_value("MIRROVANE_TEST_S3_ENDPOINT");
    gateway.endpoint.region = environment_value("MIRROVANE_TEST_S3_REGION");
    gateway.endpoint.access_key_id = environment_value("MIRROVANE_TEST_S3_ACCESS_KEY_ID");
    gateway.endpoint.secret_access_key = environment_value("MIRROVANE_TEST_S3_SECRET_ACCESS_KEY");
    gateway.bucket = environment_value("MIRROVANE_TEST_S3_BUCKET");
    if (gateway.endpoint.url.empty() || gateway.bucket.empty()) return std::nullopt;
    return gateway;
}

// Bytes that no two calls repeat, for objects whose content must be told apart.
inline std::string random_payload(std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes += hash_of(HashAlgorithm::sha512, random_hex());
    bytes.resize(size);
    return bytes;
}

inline constexpr const char* NO_GATEWAY =
    "No S3 gateway: MIRROVANE_TEST_S3_ENDPOINT and MIRROVANE_TEST_S3_BUCKET are not set "
    "(scripts/ceph.sh start runs one and writes them to build/ceph/s3.env)";

}  // namespace mirrovane::testing
