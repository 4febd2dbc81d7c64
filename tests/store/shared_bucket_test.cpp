// Two servers sharing one bucket behind a round-robin load balancer, as a site that outgrew one
// machine runs them: photos land once each and are never overwritten, every device is in the
// one users.json, and a retry the balancer sends to the other server still replays.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "store/s3_client.hpp"
#include "support/files.hpp"
#include "support/load_balancer.hpp"
#include "support/s3_gateway.hpp"
#include "support/server.hpp"

namespace mirrovane::testing {
namespace {

class SharedBucket : public GatewayTest {
protected:
    SharedBucket() : GatewayTest("shared-bucket-test") {}

    void SetUp() override {
        GatewayTest::SetUp();
        if (IsSkipped()) return;
        if (!nginx_installed()) GTEST_SKIP() << "No nginx at " << NGINX_BINARY << " to balance the servers";
        const std::string store_config = ", \"s3_endpoint\": \"" + gateway.endpoint.url + "\", \"s3_region\": \"" +
                                         gateway.endpoint.region + "\"";
        const std::vector<std::string> credentials{"AWS_ACCESS_KEY_ID=" + gateway.endpoint.access_key_id,
                                                   "AWS_SECRET_ACCESS_KEY=" + gateway.endpoint.secret_access_key};
        const std::string root = "\"s3://" + gateway.bucket + "/" + prefix + "\"";
        for (auto& server : servers) server.emplace(store_config, credentials, root);
        balancer.emplace(std::vector<int>{servers[0]->port, servers[1]->port});
    }

    // The key of the object an answer's saved_as names.
    std::string key_of(const std::string& saved_as) const {
        const std::string start = "s3://" + gateway.bucket + "/";
        EXPECT_EQ(saved_as.rfind(start + prefix, 0), 0u) << saved_as;
        return saved_as.substr(start.size());
    }

    std::string object(const std::string& key) const {
        const S3Answer answer = get_object(gateway.endpoint, gateway.bucket, key);
        EXPECT_EQ(answer.status, 200) << key << " " << answer.error_code;
        return answer.body;
    }

    // Starts one upload through the balancer; its answer is read by finish.
    Process start_upload(const fs::path& folder, const std::string& device, const std::string& photo,
                         const std::vector<std::string>& headers = {}) {
        // Each in a folder of its own under one file name, which a retry must repeat.
        const std::string name = "upload-" + random_hex();
        fs::create_directory(folder / name);
        write_file(folder / name / "IMG_0001.jpg", photo);
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-o", (folder / (name + ".body")).string(),
                                      "-D", (folder / (name + ".head")).string(), "-w", "%{http_code}"};
        if (over_tls()) argv.insert(argv.end(), {"--cacert", test_ca().ca.string()});
        argv.insert(argv.end(), headers.begin(), headers.end());
        for (const std::string& part : {std::string("project=Site"), "device_id=" + device, "file=@" + name + "/IMG_0001.jpg"}) {
            argv.push_back("-F");
            argv.push_back(part);
        }
        argv.push_back(base_url(balancer->port) + "/upload");
        return start_process(argv, folder, {}, folder / name);
    }

    HttpReply finish(Process& upload) {
        wait_for_exit(upload, std::chrono::seconds(90));
        const std::string prefix_of_files = upload.out.string().substr(0, upload.out.string().size() - 4);
        HttpReply reply;
        reply.status = std::atoi(read_file(upload.out).c_str());
        reply.headers = read_file(prefix_of_files + ".head");
        reply.body = read_file(prefix_of_files + ".body");
        reply.curl_error = read_file(upload.err);
        return reply;
    }

    // Each upload answered 200 with a name of its own, under which the store holds its photo.
    void expect_each_stored_once(std::vector<std::pair<std::string, Process>>& uploads) {
        std::set<std::string> keys;
        for (auto& [photo, upload] : uploads) {
            const HttpReply reply = finish(upload);
            ASSERT_EQ(reply.status, 200) << reply.body << reply.curl_error;
            const std::string key = key_of(nlohmann::json::parse(reply.body).at("saved_as"));
            EXPECT_TRUE(keys.insert(key).second) << "two answers name " << key;
            EXPECT_EQ(object(key), photo) << key;
        }
    }

    HttpReply upload_once(const std::string& device, const std::string& photo,
                          const std::vector<std::string>& headers = {}) {
        Process upload = start_upload(scratch.path, device, photo, headers);
        return finish(upload);
    }

    TempDir scratch;
    std::optional<RunningServer> servers[2];
    std::optional<LoadBalancer> balancer;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(SharedBucket, ManyDevicesAtOnceLandOnceEachAndAllRegisterInTheOneRegistry) {
    constexpr int devices = 12, photos_each = 2;
    std::vector<std::pair<std::string, Process>> uploads;
    for (int d = 0; d < devices; ++d)
        for (int p = 0; p < photos_each; ++p) {
            std::string photo = random_bytes(20000 + 997 * d + p);
            Process upload = start_upload(scratch.path, "dev-" + std::to_string(d), photo);
            uploads.emplace_back(std::move(photo), std::move(upload));
        }
    expect_each_stored_once(uploads);
    const std::string users = object(prefix + "users.json");
    for (int d = 0; d < devices; ++d)
        EXPECT_EQ(count_of(users, "\"device_id\": \"dev-" + std::to_string(d) + "\""), 1u) << d << "\n" << users;
    // Both servers took their share.
    for (auto& server : servers) EXPECT_NE(server->log().find("Saved file to"), std::string::npos);
}

TEST_F(SharedBucket, NamesTakenByTheOtherServerAreNeverOverwritten) {
    // Every name of a window of milliseconds just ahead is taken before the uploads arrive, so
    // that each of them meets a taken name on both servers and must count past the window.
    constexpr std::int64_t window_ms = 150;
    constexpr int uploads_at_once = 10;
    const std::string folder = prefix + "Site/" + local_date() + "_cam";
    const std::int64_t start = now_ms() + 1500;
    std::atomic<std::int64_t> next{start};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&] {
            for (std::int64_t ms; (ms = next++) < start + window_ms;)
                put_object(gateway.endpoint, gateway.bucket, folder + "/photo_" + std::to_string(ms) + ".jpg", "taken " + std::to_string(ms));
        });
    for (auto& writer : writers) writer.join();
    ASSERT_LT(now_ms(), start) << "the gateway took too long to take the names ahead";
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(start)));

    std::vector<std::pair<std::string, Process>> uploads;
    for (int u = 0; u < uploads_at_once; ++u) {
        std::string photo = random_bytes(10000 + u);
        Process upload = start_upload(scratch.path, "cam", photo);
        uploads.emplace_back(std::move(photo), std::move(upload));
    }
    expect_each_stored_once(uploads);
    for (std::int64_t ms = start; ms < start + window_ms; ++ms)
        EXPECT_EQ(object(folder + "/photo_" + std::to_string(ms) + ".jpg"), "taken " + std::to_string(ms));
}

TEST_F(SharedBucket, AKeyedRetryThatTheBalancerSendsToTheOtherServerReplays) {
    const std::string photo = random_bytes(30000);
    const std::vector<std::string> key{"-H", "Idempotency-Key: retry-" + random_hex()};
    const HttpReply first = upload_once("phone", photo, key);
    ASSERT_EQ(first.status, 200) << first.body;
    // Round robin: the next request goes to the other server.
    const HttpReply retry = upload_once("phone", photo, key);
    EXPECT_EQ(retry.status, 200) << retry.body;
    EXPECT_EQ(retry.body, first.body);
    EXPECT_NE(retry.headers.find("Idempotency-Replayed: true"), std::string::npos) << retry.headers;
    int stored = 0, replayed = 0;
    for (auto& server : servers) {
        stored += server->log().find("Saved file to") != std::string::npos;
        replayed += server->log().find("Upload replayed for idempotency key") != std::string::npos;
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(replayed, 1);
    // Another photo under the same key, on whichever server, is refused.
    EXPECT_EQ(upload_once("phone", random_bytes(30000), key).status, 422);
}

}  // namespace
}  // namespace mirrovane::testing
