#pragma once

// The S3 gateway that tests run against, named by MIRROVANE_TEST_S3_* in the environment
// (scripts/ceph.sh start runs one and writes them to build/ceph/s3.env).

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "store/bucket.hpp"
#include "store/store_unavailable.hpp"
#include "support/silent_listener.hpp"

namespace mirrovane::testing {

struct Gateway {
    S3Endpoint endpoint;
    std::string bucket;
};

inline std::optional<Gateway> gateway_from_environment() {
    const auto environment = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    Gateway gateway;
    gateway.endpoint.url = environment("MIRROVANE_TEST_S3_ENDPOINT");
    gateway.endpoint.region = environment("MIRROVANE_TEST_S3_REGION");
    gateway.endpoint.access_key_id = environment("MIRROVANE_TEST_S3_ACCESS_KEY_ID");
    gateway.endpoint.secret_access_key = environment("MIRROVANE_TEST_S3_SECRET_ACCESS_KEY");
    gateway.bucket = environment("MIRROVANE_TEST_S3_BUCKET");
    if (gateway.endpoint.url.empty() || gateway.bucket.empty()) return std::nullopt;
    return gateway;
}

// Bytes that no two calls repeat, for objects whose content must be told apart.
inline std::string random_bytes(std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes += hash_of(HashAlgorithm::sha512, random_hex());
    bytes.resize(size);
    return bytes;
}

// A test against the gateway, in a key prefix of its own below `folder`, so that tests may
// run at once and beside other users of the bucket. Skipped when there is no gateway.
class GatewayTest : public ::testing::Test {
protected:
    explicit GatewayTest(std::string folder) : folder(std::move(folder)) {}

    void SetUp() override {
        auto found = gateway_from_environment();
        if (!found) {
            GTEST_SKIP() << "No S3 gateway: MIRROVANE_TEST_S3_ENDPOINT and MIRROVANE_TEST_S3_BUCKET are not set "
                            "(scripts/ceph.sh start runs one and writes them to build/ceph/s3.env)";
        }
        gateway = *found;
        prefix = folder + "/" + random_hex() + "/";
        bucket = {gateway.endpoint, gateway.bucket, prefix};
    }

    // What the test left in its prefix goes, so that a long run of tests never fills the
    // gateway's disk.
    void TearDown() override {
        if (gateway.bucket.empty()) return;
        for (std::string token;;) {
            const ObjectListing page = list_objects(gateway.endpoint, gateway.bucket, prefix, token);
            for (const ListedObject& object : page.objects) delete_object(gateway.endpoint, gateway.bucket, object.key);
            token = page.next_token;
            if (page.answer.status != 200 || token.empty()) break;
        }
    }

    std::string folder;
    Gateway gateway;
    std::string prefix;
    S3Bucket bucket;  // the gateway's bucket with the test's prefix
};

// The bucket where nothing answers, where the store refuses the keys, and one that does not
// exist: each unavailable (answered 503, the request may be retried once the store is back or
// an operator has mended it), the last two named by the store's own code.
struct FailingStore {
    const char* name;
    S3Bucket bucket;
    std::string code;  // what the failure's text names
};

inline std::vector<FailingStore> failing_stores(const S3Bucket& bucket) {
    FailingStore away{"away", bucket, "ConnectFailed"}, refusing{"wrong secret", bucket, "SignatureDoesNotMatch"},
        missing{"no such bucket", bucket, "NoSuchBucket"};
    away.bucket.endpoint.url = closed_port_url();
    refusing.bucket.endpoint.secret_access_key += "x";
    missing.bucket.name = "mirrovane-no-such-bucket-" + random_hex().substr(0, 8);
    return {away, refusing, missing};
}

// Expects `call` to throw StoreUnavailable naming the store's code, at once: no retry is spent
// on what a retry cannot mend.
inline void expect_store_failure(const FailingStore& store, const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "no failure";
    } catch (const StoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find(store.code), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "not unavailable: " << e.what();
    }
}

}  // namespace mirrovane::testing
