// The server with an object store as its upload root, started as a process against the S3
// gateway the MIRROVANE_TEST_S3_* variables name; every test under a fresh random prefix.

#include "store/object_store.hpp"
#include "store/object_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "support/raw_client.hpp"
#include "support/reserved_names.hpp"
#include "support/s3_gateway.hpp"
#include "support/server.hpp"
#include "support/tcp_proxy.hpp"
#include "web/upload.hpp"

namespace mirrovane::testing {
namespace {

using std::chrono::steady_clock;

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// How often a text occurs in another.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The gateway's admin tool on the cluster the tests run against: its output, and whether it
// succeeded. Nothing when the cluster's ceph.conf is not named (MIRROVANE_TEST_CEPH_CONF).
std::optional<std::string> radosgw_admin(const std::string& arguments) {
    const char* conf = std::getenv("MIRROVANE_TEST_CEPH_CONF");
    if (!conf || !*conf) return std::nullopt;
    FILE* pipe = ::popen(("radosgw-admin -c '" + std::string(conf) + "' " + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return output;
}

std::string credentials_file_text(const std::string& profile, const std::string& key_id, const std::string& secret) {
    return "# rewritten by the rotation job\n[" + profile + "]\naws_access_key_id = " + key_id +
           "\naws_secret_access_key = " + secret + "\n";
}

// The server in a fresh folder with its config.json; started by `start`, stopped at the end.
struct ObjectStoreServer {
    TempDir base;
    int port = free_port();
    fs::path exe;
    Process process;

    // Writes config.json with these keys besides the port, and starts the server with these
    // NAME=VALUE environment entries. False when it ended before it listened.
    bool start(const nlohmann::json& keys, const std::vector<std::string>& environment) {
        nlohmann::json config = keys;
        config["port"] = port;
        exe = install_server(base.path, config.dump());
        process = launch(exe, base.path, environment);
        return wait_until_listening(process, port);
    }
    ~ObjectStoreServer() {
        if (process.pid > 0) {
            EXPECT_EQ(stop_server(process), 0);
        }
    }
    std::string log() const { return log_of(base.path); }
    std::string standard_error() const { return read_file(process.err); }
    fs::path spool() const { return base.path / "spool"; }
    HttpReply upload(const fs::path& photo, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"-F", "project=Site 4", "-F", "device_id=A17", "-F", "device_label=Cam-2"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-F", "file=@" + photo.string()});
        return curl(port, "/upload", args, base.path);
    }
};

class ObjectStoreUpload : public GatewayTest {
protected:
    ObjectStoreUpload() : GatewayTest("object-store-test") {}

    void SetUp() override {
        GatewayTest::SetUp();
        photo = server.base.path / "IMG_0042.JPG";
        write_file(photo, photo_bytes);
    }

    // The configuration of a server that keeps its photos below `prefix`, credentials
    // from the environment as `credentials` gives them.
    nlohmann::json config(const std::string& endpoint_url) const {
        return {{"upload_root", "s3://" + gateway.bucket + "/" + prefix},
                {"s3_endpoint", endpoint_url},
                {"s3_region", gateway.endpoint.region}};
    }
    std::vector<std::string> credentials() const {
        return {"AWS_ACCESS_KEY_ID=" + gateway.endpoint.access_key_id,
                "AWS_SECRET_ACCESS_KEY=" + gateway.endpoint.secret_access_key};
    }
    void start(const std::string& endpoint_url) {
        ASSERT_TRUE(server.start(config(endpoint_url), credentials())) << server.standard_error();
    }
    // The key a saved_as names in the test's bucket.
    std::string key_of(const std::string& saved_as) const {
        const std::string bucket_url = "s3://" + gateway.bucket + "/";
        EXPECT_EQ(saved_as.rfind(bucket_url, 0), 0u) << saved_as;
        return saved_as.substr(bucket_url.size());
    }
    std::string day_folder() const { return prefix + "Site 4/" + local_date() + "_Cam-2"; }
    std::string taken_name(std::int64_t ms) const { return day_folder() + "/photo_" + std::to_string(ms) + ".JPG"; }
    // Stores other photos under the `count` names from the millisecond `first` on, as another
    // server would; false when the gateway took so long that the clock reached them first.
    bool take_names(std::int64_t first, int count) const {
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, w] {
                for (int ms = w; ms < count; ms += 4)
                    put_object(gateway.endpoint, gateway.bucket, taken_name(first + ms), "taken " + std::to_string(ms));
            });
        for (auto& writer : writers) writer.join();
        if (now_ms() > first) return false;
        std::this_thread::sleep_until(steady_clock::now() + std::chrono::milliseconds(first + 30 - now_ms()));
        return true;
    }
    void expect_taken_names_kept(std::int64_t first, int count) const {
        std::vector<std::string> found(static_cast<std::size_t>(count));
        std::vector<std::thread> readers;
        for (int r = 0; r < 8; ++r)
            readers.emplace_back([&, r] {
                for (int ms = r; ms < count; ms += 8)
                    found[ms] = get_object(gateway.endpoint, gateway.bucket, taken_name(first + ms)).body;
            });
        for (auto& reader : readers) reader.join();
        for (int ms = 0; ms < count; ++ms) ASSERT_EQ(found[ms], "taken " + std::to_string(ms)) << ms;
    }
    // The stamp of a saved_as, once the photo there is checked to hold `bytes`.
    std::int64_t stamp_of_photo(const std::string& saved_as, const std::string& bytes) const {
        std::smatch stamp;
        EXPECT_TRUE(std::regex_search(saved_as, stamp, std::regex(R"(photo_(\d+)\.JPG$)"))) << saved_as;
        EXPECT_TRUE(get_object(gateway.endpoint, gateway.bucket, key_of(saved_as)).body == bytes) << saved_as;
        return stamp.empty() ? 0 : std::stoll(stamp[1]);
    }

    ObjectStoreServer server;
    fs::path photo;
    std::string photo_bytes = random_bytes((3 << 20) + 11);  // past 1 MiB: sent after 100 Continue
};

TEST_F(ObjectStoreUpload, StoresThePhotoUnderItsKeyAndAnswersWhereItWent) {
    start(gateway.endpoint.url);
    const HttpReply reply = server.upload(photo);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answer = nlohmann::json::parse(reply.body);
    const std::string saved_as = answer["saved_as"];
    const std::regex layout("s3://" + gateway.bucket + "/" + prefix + "Site 4/\\d{4}-\\d\\d-\\d\\d_Cam-2/photo_\\d+\\.JPG");
    EXPECT_TRUE(std::regex_match(saved_as, layout)) << saved_as;
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["device_label"], "Cam-2");

    const S3Answer stored = get_object(gateway.endpoint, gateway.bucket, key_of(saved_as));
    ASSERT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == photo_bytes);
    const S3Answer head = head_object(gateway.endpoint, gateway.bucket, key_of(saved_as));
    EXPECT_EQ(head.metadata, (ObjectMetadata{{"sha256", to_hex(hash_of(HashAlgorithm::sha256, photo_bytes))}}));

    EXPECT_TRUE(fs::is_directory(server.spool()));
    EXPECT_EQ(files_under(server.spool()), std::vector<std::string>{});
    const std::string log = server.log();
    EXPECT_NE(log.find("| INFO | mirrovane | Saved file to: " + saved_as), std::string::npos) << log;
    EXPECT_NE(log.find("Object store at " + gateway.endpoint.url + ", bucket " + gateway.bucket), std::string::npos) << log;
    EXPECT_EQ(log.find(gateway.endpoint.secret_access_key), std::string::npos);
    EXPECT_EQ(server.standard_error(), "");
}

// Another server's photos have taken every name the next moments give: each upload steps
// past them to a name of its own, and none of them is replaced.
TEST_F(ObjectStoreUpload, PhotosInATakenMillisecondNeverReplaceOneAnother) {
    start(gateway.endpoint.url);
    // Small, since every name tried sends the photo again.
    photo_bytes = random_bytes(10000);
    write_file(photo, photo_bytes);
    constexpr int TAKEN = 300, UPLOADS = 4;
    const std::int64_t first = now_ms() + 4000;
    if (!take_names(first, TAKEN)) GTEST_SKIP() << "the gateway was too slow to take the names before their time";

    std::vector<HttpReply> replies(UPLOADS);
    std::vector<std::thread> uploaders;
    for (int u = 0; u < UPLOADS; ++u) uploaders.emplace_back([&, u] { replies[u] = server.upload(photo); });
    for (auto& uploader : uploaders) uploader.join();
    std::cout << "uploads past " << TAKEN << " taken names took " << now_ms() - first << " ms\n";
    std::set<std::string> names;
    for (const HttpReply& reply : replies) {
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string saved_as = nlohmann::json::parse(reply.body)["saved_as"];
        names.insert(saved_as);
        EXPECT_GE(stamp_of_photo(saved_as, photo_bytes), first + TAKEN)
            << "an upload never met a taken name: " << saved_as;
    }
    EXPECT_EQ(names.size(), std::size_t{UPLOADS});
    expect_taken_names_kept(first, TAKEN);
}

// The same for keyed uploads, which may find a name taken by their own photo (an earlier
// attempt's): only a photo with their own SHA-256 counts as theirs, or the 200 names another
// device's photo. A retry tries its earlier attempt's name first, and here another photo
// holds that name.
TEST_F(ObjectStoreUpload, KeyedUploadsMeetingOtherPhotosUnderTheirNamesEndUnderTheirOwn) {
    TempDir dir;
    Settings settings{.IDEMPOTENCY_DAYS = 1, .BUCKET = bucket, .SPOOL_DIR = dir.path / "spool"};
    const std::unique_ptr<Store> store = open_store(settings);
    const Form form{.fields = {{"project", "Site 4"}, {"device_id", "A17"}, {"device_label", "Cam-2"}},
                    .file_part_names = {"file"},
                    .file_name = "x.JPG"};
    struct Case {
        const char* name;
        bool retry;  // an attempt stopped once its intent named a taken name
        std::string bytes = random_bytes(10000);
        JsonAnswer answer;
    };
    Case cases[] = {{"a first attempt", false}, {"another first attempt", false}, {"a retry", true}};
    constexpr int TAKEN = 300;
    const std::int64_t first = now_ms() + 4000;
    if (!take_names(first, TAKEN)) GTEST_SKIP() << "the gateway was too slow to take the names before their time";

    std::vector<std::thread> uploaders;
    for (Case& c : cases)
        uploaders.emplace_back([&] {
            const auto keyed = [&] {
                ReceivedPhoto photo{.file = receive_file_in(dir.path), .sha256 = Hasher(HashAlgorithm::sha256)};
                append(*photo.file, c.bytes);
                photo.sha256->update(c.bytes);
                return photo;
            };
            UploadRetry retry{.key = std::string("k-") + c.name};
            struct Stopped {};
            if (c.retry) {
                retry._after_step = [](std::string_view step) {
                    if (step == "intent kept") throw Stopped{};
                };
                ReceivedPhoto stopped = keyed();
                EXPECT_THROW(upload(form, stopped, *store, retry), Stopped);
                retry._after_step = {};
            }
            ReceivedPhoto photo = keyed();
            c.answer = upload(form, photo, *store, retry);
        });
    for (auto& uploader : uploaders) uploader.join();
    std::set<std::string> names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.answer.status, 200u) << c.answer.body.dump();
        const std::string saved_as = c.answer.body["saved_as"];
        names.insert(saved_as);
        EXPECT_GE(stamp_of_photo(saved_as, c.bytes), first + TAKEN) << "an upload never met a taken name: " << saved_as;
    }
    EXPECT_EQ(names.size(), std::size(cases));
    expect_taken_names_kept(first, TAKEN);
}

TEST_F(ObjectStoreUpload, APhotoLargerThanOnePutTakesIsRefusedBeforeItIsSent) {
    start(gateway.endpoint.url);
    // Past the limit by more than the 1 MiB a form may add around its photo.
    const std::string length = std::to_string(MAX_OBJECT_BYTES + (1 << 20) + 1);
    const HttpReply reply =
        curl(server.port, "/upload",
             {"-H", "Content-Type: multipart/form-data; boundary=b", "-H", "Content-Length: " + length, "-H",
              "Expect: 100-continue", "--data-binary", "x"},
             server.base.path);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false)["error"], "photo too large") << reply.body;
    EXPECT_EQ(reply.headers.find("100 Continue"), std::string::npos) << reply.headers;
    EXPECT_NE(server.log().find("| WARNING | mirrovane | An upload of " + length + " bytes is larger than the store takes"),
              std::string::npos);
}

// The free-space reserve guards the spool, where photos wait on this machine's disk.
TEST_F(ObjectStoreUpload, TheReserveAppliesToTheSpool) {
    nlohmann::json keys = config(gateway.endpoint.url);
    keys["reserve_free_mib"] = MAX_RESERVE_FREE_MIB;
    ASSERT_TRUE(server.start(keys, credentials())) << server.standard_error();
    if (fs::space(server.base.path).capacity >= static_cast<std::uint64_t>(MAX_RESERVE_FREE_MIB) << 20)
        GTEST_SKIP() << "a file system of a tebibyte or more";
    const HttpReply reply = server.upload(photo);
    EXPECT_EQ(reply.status, 507) << reply.body;
    EXPECT_NE(server.log().find("| WARNING | mirrovane | The spool folder's file system holds"), std::string::npos)
        << server.log();
}

// A keyed upload stopped after each of its steps (a failure answered 500 does that), then sent
// again to the same server: the retry ends with the first attempt's photo once it reached its
// key, found by the SHA-256 it was stored with, and its answer replays ever after.
TEST_F(ObjectStoreUpload, ARetryAfterAStopAtAnyStepStoresThePhotoOnce) {
    TempDir dir;
    Settings settings{.IDEMPOTENCY_DAYS = 1, .BUCKET = bucket, .SPOOL_DIR = dir.path / "spool"};
    const Form form{.fields = {{"project", "P"}, {"device_id", "A17"}}, .file_part_names = {"file"}, .file_name = "x.jpg"};
    const auto keyed = [&](std::string_view bytes) {
        ReceivedPhoto photo{.file = receive_file_in(dir.path), .sha256 = Hasher(HashAlgorithm::sha256)};
        append(*photo.file, bytes);
        photo.sha256->update(bytes);
        return photo;
    };
    struct Stopped {};
    for (const auto& [step, first_photo_kept] : {std::pair{"intent kept", false}, std::pair{"photo stored", true},
                                                 std::pair{"folders flushed", true}, std::pair{"answer kept", true}}) {
        SCOPED_TRACE(step);
        const std::unique_ptr<Store> store = open_store(settings);
        const std::string key = std::string("k-") + step;
        const std::string bytes = std::string("the photo stopped at ") + step;
        UploadRetry retry{.key = key, .answer_sha256 = true};
        retry._after_step = [&](std::string_view done) {
            if (done == step) throw Stopped{};
        };
        ReceivedPhoto first = keyed(bytes);
        EXPECT_THROW(upload(form, first, *store, retry), Stopped);

        retry._after_step = {};
        ReceivedPhoto again = keyed(bytes);
        const JsonAnswer answer = upload(form, again, *store, retry);
        ASSERT_EQ(answer.status, 200u) << answer.body.dump();
        const bool replayed = !answer.headers.empty() && answer.headers[0].first == "Idempotency-Replayed";
        EXPECT_EQ(replayed, first_photo_kept);
        const std::string saved_as = answer.body["saved_as"];
        EXPECT_EQ(get_object(gateway.endpoint, gateway.bucket, key_of(saved_as)).body, bytes);

        ReceivedPhoto third = keyed(bytes);
        const JsonAnswer replay = upload(form, third, *store, retry);
        EXPECT_EQ(replay.body.dump(), answer.body.dump());
        EXPECT_EQ(files_under(settings.SPOOL_DIR), std::vector<std::string>{});
    }
}

// An attempt whose PUT outlived its answer: its photo lands after the retry looked for it and
// found nothing. The retry tries that attempt's name first and ends with the one photo.
TEST_F(ObjectStoreUpload, AnEarlierAttemptsPhotoThatLandsLateIsTheRetrysPhoto) {
    TempDir dir;
    Settings settings{.IDEMPOTENCY_DAYS = 1, .BUCKET = bucket, .SPOOL_DIR = dir.path / "spool"};
    const std::unique_ptr<Store> store = open_store(settings);
    const std::string bytes = "a photo whose first answer was lost";
    const std::string sha256 = to_hex(hash_of(HashAlgorithm::sha256, bytes));
    const PhotoPlace place{"P", local_date() + "_A17", ".jpg"};
    const auto received = [&] {
        ReceivedFile file = receive_file_in(dir.path);
        append(file, bytes);
        return file;
    };
    struct Stopped {};
    ASSERT_EQ(store->claim_key("A17", "late", "print", now_ms()).status, KeyStatus::new_request);
    ReceivedFile first = received();
    const KeyedPhoto first_keyed{"A17", "late", "print"};
    EXPECT_THROW(store->keep_photo(first, sha256, place, now_ms(), &first_keyed,
                                   [](std::string_view step) {
                                       if (step == "intent kept") throw Stopped{};
                                   }),
                 Stopped);
    store->release_key("A17", "late");

    const KeyLookup retry = store->claim_key("A17", "late", "print", now_ms());
    ASSERT_EQ(retry.status, KeyStatus::unfinished);
    ASSERT_EQ(store->find_photo_of(retry.intent), std::nullopt);
    write_file(dir.path / "late.jpg", bytes);
    ASSERT_EQ(put_object_file(gateway.endpoint, gateway.bucket, retry.intent.photo_key, dir.path / "late.jpg", sha256,
                              {.if_absent = true}, {{"sha256", sha256}})
                  .status,
              200);

    ReceivedFile again = received();
    const KeyedPhoto keyed{"A17", "late", "print", retry.intent.photo_key};
    EXPECT_EQ(store->keep_photo(again, sha256, place, now_ms(), &keyed, [](std::string_view) {}),
              "s3://" + gateway.bucket + "/" + retry.intent.photo_key);
    store->release_key("A17", "late");
}

// Two servers keep one bucket: a keyed retry sent to the other server replays there, and
// users.json holds the devices of both.
TEST_F(ObjectStoreUpload, TwoServersShareTheRegistryAndTheRetryRecords) {
    start(gateway.endpoint.url);
    ObjectStoreServer other;
    ASSERT_TRUE(other.start(config(gateway.endpoint.url), credentials())) << other.standard_error();
    write_file(photo, "a photo sent twice");

    const HttpReply first = server.upload(photo, {"-H", "Idempotency-Key: shared-1"});
    ASSERT_EQ(first.status, 200) << first.body;
    const HttpReply retried = curl(other.port, "/upload",
                                   {"-H", "Idempotency-Key: shared-1", "-F", "project=Site 4", "-F", "device_id=A17",
                                    "-F", "device_label=Cam-2", "-F", "file=@" + photo.string()},
                                   other.base.path);
    EXPECT_EQ(retried.status, 200);
    EXPECT_EQ(retried.body, first.body);
    EXPECT_NE(retried.headers.find("Idempotency-Replayed: true"), std::string::npos) << retried.headers;

    const HttpReply second_device = curl(other.port, "/upload",
                                         {"-F", "project=Site 4", "-F", "device_id=B2", "-F", "file=@" + photo.string()},
                                         other.base.path);
    ASSERT_EQ(second_device.status, 200) << second_device.body;
    const S3Answer users = get_object(gateway.endpoint, gateway.bucket, prefix + "users.json");
    ASSERT_EQ(users.status, 200);
    EXPECT_NE(users.body.find("\"A17\""), std::string::npos) << users.body;
    EXPECT_NE(users.body.find("\"B2\""), std::string::npos) << users.body;
    EXPECT_FALSE(fs::exists(server.base.path / "users.json"));
}

// Settings that cannot work stop the server before it serves, with one line that says why
// and never the secret.
TEST_F(ObjectStoreUpload, StartUpStopsForAStoreItCannotUse) {
    const std::string missing_bucket = "mirrovane-no-such-bucket-" + random_hex().substr(0, 8);
    const struct {
        std::string name;
        std::string endpoint_url;
        std::string bucket;
        std::vector<std::string> environment;
        std::string line;  // what standard error says
    } cases[] = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(free_port()), gateway.bucket, credentials(),
         "the object store at http://127.0.0.1:"},
        {"wrong secret", gateway.endpoint.url, gateway.bucket,
         {"AWS_ACCESS_KEY_ID=" + gateway.endpoint.access_key_id,
          "AWS_SECRET_ACCESS_KEY=" + gateway.endpoint.secret_access_key + "x"},
         "the object store at " + gateway.endpoint.url + " refuses the credentials for bucket " + gateway.bucket + " (403)"},
        {"missing bucket", gateway.endpoint.url, missing_bucket, credentials(),
         "the object store at " + gateway.endpoint.url + " has no bucket " + missing_bucket + " (404)"},
        {"no credentials", gateway.endpoint.url, gateway.bucket, {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=", "AWS_SHARED_CREDENTIALS_FILE=no-such-credentials-file"},
         "config.json: no credentials for the object store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectStoreServer refused;
        nlohmann::json keys = config(c.endpoint_url);
        keys["upload_root"] = "s3://" + c.bucket + "/" + prefix;
        const auto started = steady_clock::now();
        EXPECT_FALSE(refused.start(keys, c.environment));
        // The harness has reaped a server that ended before it listened.
        const int status = refused.process.pid > 0 ? wait_for_exit(refused.process, std::chrono::seconds(30)).value_or(-1)
                                                   : WEXITSTATUS(refused.process.status);
        EXPECT_EQ(status, 1);
        EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(15));
        const std::string error = refused.standard_error();
        EXPECT_EQ(error.rfind(c.line, 0), 0u) << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_EQ(error.find(gateway.endpoint.secret_access_key), std::string::npos);
        EXPECT_EQ(refused.log().find(gateway.endpoint.secret_access_key), std::string::npos);
    }
}

// The gateway refuses connections, then freezes, then comes back: while it is away every
// upload is answered 500 or 503 (with Retry-After), never 200; nothing stays in the spool;
// and uploads succeed again on their own within seconds of its return.
TEST_F(ObjectStoreUpload, AGatewayThatIsAwayIsAnsweredAndUploadsResumeWhenItIsBack) {
    TcpProxy proxy(port_of(gateway.endpoint.url));
    start(proxy.url());
    write_file(photo, "a small photo");
    std::vector<std::string> stored;
    const auto expect_refused = [&](const HttpReply& reply) {
        EXPECT_TRUE(reply.status == 503 || reply.status == 500) << reply.status << " " << reply.body;
        if (reply.status == 200) stored.push_back(nlohmann::json::parse(reply.body)["saved_as"]);
        if (reply.status == 503) {
            EXPECT_NE(reply.headers.find("Retry-After: 5"), std::string::npos) << reply.headers;
            EXPECT_EQ(reply.body, R"({"error":"store_unavailable","message":"The photo store cannot be reached; try again later."})");
        }
    };
    const HttpReply before = server.upload(photo);
    ASSERT_EQ(before.status, 200) << before.body;
    stored.push_back(nlohmann::json::parse(before.body)["saved_as"]);

    proxy.set_mode(TcpProxy::Mode::refusing);
    for (int i = 0; i < 3; ++i) expect_refused(server.upload(photo));

    proxy.set_mode(TcpProxy::Mode::frozen);
    const auto frozen_at = steady_clock::now();
    std::vector<HttpReply> frozen(3);
    std::vector<std::thread> uploaders;
    for (auto& reply : frozen) uploaders.emplace_back([&] { reply = server.upload(photo); });
    for (auto& uploader : uploaders) uploader.join();
    const auto frozen_for = steady_clock::now() - frozen_at;
    for (const HttpReply& reply : frozen) expect_refused(reply);
    // Each waits out the client's stall timeout, and the registry's reads of several uploads
    // may come one after another.
    EXPECT_LT(frozen_for, std::chrono::seconds(45));
    EXPECT_EQ(files_under(server.spool()), std::vector<std::string>{});

    proxy.set_mode(TcpProxy::Mode::forwarding);
    const auto back_at = steady_clock::now();
    HttpReply after;
    while (steady_clock::now() - back_at < std::chrono::seconds(10) && after.status != 200) after = server.upload(photo);
    ASSERT_EQ(after.status, 200) << after.body;
    stored.push_back(nlohmann::json::parse(after.body)["saved_as"]);
    std::cout << "frozen uploads answered after " << std::chrono::duration<double>(frozen_for).count()
              << " s; served again " << std::chrono::duration<double>(steady_clock::now() - back_at).count()
              << " s after the gateway's return\n";

    for (const std::string& saved_as : stored)
        EXPECT_EQ(get_object(gateway.endpoint, gateway.bucket, key_of(saved_as)).body, "a small photo") << saved_as;
    EXPECT_EQ(files_under(server.spool()), std::vector<std::string>{});
    EXPECT_NE(server.log().find("| ERROR | mirrovane | Store unavailable"), std::string::npos);
}

// A project in a name the store keeps for itself would land among its own objects, where a
// lifecycle rule for the retry records would delete it: refused, as the folder store refuses
// it; names beside those are stored where they say.
TEST_F(ObjectStoreUpload, AProjectInAReservedNameIsRefusedAndOneBesideItIsTaken) {
    TempDir dir;
    Settings settings{.IDEMPOTENCY_DAYS = 1, .BUCKET = bucket, .SPOOL_DIR = dir.path / "spool"};
    const std::unique_ptr<Store> store = open_store(settings);
    for (const auto& [project, reserved] : PROJECTS_AT_AND_BESIDE_RESERVED_NAMES) {
        SCOPED_TRACE(project);
        const Form form{.fields = {{"project", project}, {"device_id", "A17"}}, .file_part_names = {"file"}, .file_name = "x.jpg"};
        ReceivedPhoto photo{.file = receive_file_in(dir.path), .sha256 = Hasher(HashAlgorithm::sha256)};
        append(*photo.file, project);
        photo.sha256->update(project);
        const S3Answer users_before = head_object(gateway.endpoint, gateway.bucket, prefix + "users.json");
        const JsonAnswer answer = upload(form, photo, *store);
        if (reserved) {
            EXPECT_EQ(answer.status, 400u);
            EXPECT_EQ(answer.body, (nlohmann::ordered_json{{"error", "reserved folder name"}}));
            const S3Answer users_after = head_object(gateway.endpoint, gateway.bucket, prefix + "users.json");
            EXPECT_EQ(users_after.status, users_before.status);
            EXPECT_EQ(users_after.etag, users_before.etag) << "a refused upload registered its device";
        } else {
            ASSERT_EQ(answer.status, 200u) << answer.body.dump();
            const std::string key = key_of(answer.body["saved_as"]);
            EXPECT_EQ(key.rfind(prefix + project + "/", 0), 0u) << key;
            EXPECT_EQ(get_object(gateway.endpoint, gateway.bucket, key).body, project);
        }
    }
    EXPECT_EQ(files_under(settings.SPOOL_DIR), std::vector<std::string>{});
}

// A bucket of the test's own, deleted while the server runs: every upload, keyed or not, is
// answered 503 at once (no round of reading and writing users.json is spent on it), and the
// log names the store's code, once while it lasts. The store's other readers see the bucket
// gone rather than an object missing.
TEST_F(ObjectStoreUpload, ABucketDeletedUnderTheServerIsAnswered503AndNamedInTheLog) {
    S3Bucket own = bucket;
    own.name = "mirrovane-gone-" + random_hex().substr(0, 8);
    ASSERT_EQ(put_object(gateway.endpoint, own.name, "", "").status, 200) << "CreateBucket";
    nlohmann::json keys = config(gateway.endpoint.url);
    keys["upload_root"] = "s3://" + own.name + "/" + prefix;
    ASSERT_TRUE(server.start(keys, credentials())) << server.standard_error();
    TempDir dir;
    const std::unique_ptr<Store> store = open_store({.IDEMPOTENCY_DAYS = 1, .BUCKET = own, .SPOOL_DIR = dir.path / "spool"});
    const HttpReply before = server.upload(photo);
    ASSERT_EQ(before.status, 200) << before.body;

    const std::string saved_as = nlohmann::json::parse(before.body)["saved_as"];
    for (const std::string& key : {saved_as.substr(("s3://" + own.name + "/").size()), prefix + "users.json"})
        ASSERT_EQ(delete_object(gateway.endpoint, own.name, key).status, 204) << key;
    ASSERT_EQ(delete_object(gateway.endpoint, own.name, "").status, 204) << "DeleteBucket";

    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"-H", "Idempotency-Key: gone-1"},
                              std::vector<std::string>{}}) {
        const auto sent = steady_clock::now();
        const HttpReply reply = server.upload(photo, extra);
        std::cout << "answered in " << std::chrono::duration<double>(steady_clock::now() - sent).count() << " s\n";
        EXPECT_EQ(reply.status, 503) << reply.body;
        EXPECT_NE(reply.headers.find("Retry-After: 5"), std::string::npos) << reply.headers;
    }
    const std::string log = server.log();
    EXPECT_EQ(occurrences(log, "NoSuchBucket: the bucket does not exist"), 1u) << log;
    EXPECT_EQ(log.find("written by others"), std::string::npos) << log;

    const Intent intent{prefix + "P/2026-01-01_A", std::string(64, 'a'), now_ms(), prefix + "P/2026-01-01_A/photo_1.jpg"};
    const std::function<void()> calls[] = {
        [&] { store->register_device("B2", "u", ""); },
        [&] { store->claim_key("B2", "gone-2", "fingerprint", now_ms()); },
        [&] { store->find_photo_of(intent); },
        [&] { load_users(own); },
    };
    for (const auto& call : calls) expect_store_failure({"deleted", own, "NoSuchBucket"}, call);
}

// The keys of a user of the test's own come from the shared credentials file. The key is
// removed while the server runs: uploads are answered 503 with Retry-After and one ERROR line
// names the store's code; a new key written to the file is taken up without a restart.
TEST_F(ObjectStoreUpload, KeysRemovedAndRewrittenInTheCredentialsFileAreTakenUpWithoutARestart) {
    const std::string uid = "mirrovane-rotation-" + random_hex().substr(0, 8);
    const std::string first_key = "ROTATIONA" + random_hex().substr(0, 11), first_secret = random_hex();
    if (!radosgw_admin("user create --uid=" + uid + " --display-name=rotation --access-key=" + first_key +
                       " --secret-key=" + first_secret))
        GTEST_SKIP() << "no radosgw-admin for the gateway (MIRROVANE_TEST_CEPH_CONF names its ceph.conf)";
    struct RemoveUser {
        std::string uid;
        ~RemoveUser() { radosgw_admin("user rm --purge-data --uid=" + uid); }
    } remove_user{uid};
    S3Endpoint as_user = gateway.endpoint;
    as_user.access_key_id = first_key;
    as_user.secret_access_key = first_secret;
    const std::string own_bucket = "mirrovane-rotation-" + random_hex().substr(0, 8);
    ASSERT_EQ(put_object(as_user, own_bucket, "", "").status, 200) << "CreateBucket";

    const fs::path file = server.base.path / "aws-credentials";
    write_file(file, credentials_file_text("photos", first_key, first_secret));
    nlohmann::json keys = config(gateway.endpoint.url);
    keys["upload_root"] = "s3://" + own_bucket + "/" + prefix;
    ASSERT_TRUE(server.start(keys, {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=", "AWS_SESSION_TOKEN=",
                                    "AWS_SHARED_CREDENTIALS_FILE=" + file.string(), "AWS_PROFILE=photos"}))
        << server.standard_error();
    write_file(photo, "a photo sent as the keys change");
    const HttpReply before = server.upload(photo);
    ASSERT_EQ(before.status, 200) << before.body;

    ASSERT_TRUE(radosgw_admin("key rm --uid=" + uid + " --access-key=" + first_key));
    for (int i = 0; i < 3; ++i) {
        const HttpReply refused = server.upload(photo, {"-H", "Idempotency-Key: rotation-" + std::to_string(i)});
        EXPECT_EQ(refused.status, 503) << refused.body;
        EXPECT_NE(refused.headers.find("Retry-After: 5"), std::string::npos) << refused.headers;
    }
    const std::string log = server.log();
    EXPECT_EQ(occurrences(log, "InvalidAccessKeyId: the store refuses this server's credentials"), 1u) << log;
    EXPECT_EQ(log.find(first_secret), std::string::npos);

    const std::string second_key = "ROTATIONB" + random_hex().substr(0, 15), second_secret = random_hex() + "x";
    ASSERT_TRUE(radosgw_admin("key create --uid=" + uid + " --access-key=" + second_key + " --secret-key=" + second_secret));
    write_file(file, credentials_file_text("photos", second_key, second_secret));
    const auto rotated_at = steady_clock::now();
    HttpReply after;
    while (after.status != 200 && steady_clock::now() - rotated_at < std::chrono::seconds(10)) after = server.upload(photo);
    std::cout << "served again " << std::chrono::duration<double>(steady_clock::now() - rotated_at).count()
              << " s after the file was rewritten\n";
    ASSERT_EQ(after.status, 200) << after.body;
    const std::string saved_as = nlohmann::json::parse(after.body)["saved_as"];
    as_user.access_key_id = second_key;
    as_user.secret_access_key = second_secret;
    EXPECT_EQ(get_object(as_user, own_bucket, saved_as.substr(("s3://" + own_bucket + "/").size())).body,
              "a photo sent as the keys change");
    EXPECT_EQ(server.standard_error(), "");
}

// Uploads sent at once, each on a thread of its own; their replies once all have one.
std::vector<HttpReply> upload_at_once(const ObjectStoreServer& server, const fs::path& photo, int count) {
    std::vector<HttpReply> replies(static_cast<std::size_t>(count));
    std::vector<std::thread> uploaders;
    for (auto& reply : replies) uploaders.emplace_back([&] { reply = server.upload(photo); });
    for (auto& uploader : uploaders) uploader.join();
    return replies;
}

// Waits until `count` upload handlers have begun since the log held `seen` of them.
bool handlers_running(const ObjectStoreServer& server, std::size_t seen, std::size_t count) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (steady_clock::now() < deadline) {
        const std::string log = server.log();
        std::size_t called = 0;
        for (auto at = log.find("---- /upload called ----"); at != std::string::npos;
             at = log.find("---- /upload called ----", at + 1))
            ++called;
        if (called >= seen + count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class StoppingWithAStalledStore : public ObjectStoreUpload {
protected:
    // Three uploads whose handlers wait on a gateway that froze after the first photo.
    void start_three_stalled_uploads() {
        proxy.emplace(port_of(gateway.endpoint.url));
        start(proxy->url());
        write_file(photo, random_bytes(200000));
        ASSERT_EQ(server.upload(photo).status, 200);
        proxy->set_mode(TcpProxy::Mode::frozen);
        uploads = std::async(std::launch::async, [this] { return upload_at_once(server, photo, 3); });
        ASSERT_TRUE(handlers_running(server, 1, 3)) << server.log();
    }

    // Sends a stop signal and waits for the process to end; returns its exit status and how
    // long it took from the signal.
    std::pair<std::optional<int>, steady_clock::duration> stop_and_time(const char* which) {
        const auto sent_at = steady_clock::now();
        signal_process(server.process, server_is_windows_build() ? SIGINT : SIGTERM);
        const std::optional<int> status = wait_for_exit(server.process, std::chrono::seconds(40));
        const auto took = steady_clock::now() - sent_at;
        std::cout << "ended " << std::chrono::duration<double>(took).count() << " s after the " << which << " signal\n";
        return {status, took};
    }

    std::optional<TcpProxy> proxy;  // made once the gateway is known
    std::future<std::vector<HttpReply>> uploads;
};

// Each waiting upload is answered 503 with Retry-After (the stop's own, or the store's once its
// transfer was aborted), and the process ends within the drain time + 5 s.
TEST_F(StoppingWithAStalledStore, EveryUploadIsAnsweredAndTheProcessEndsWithinTheBound) {
    start_three_stalled_uploads();
    const auto [status, took] = stop_and_time("stop");
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, std::chrono::seconds(15));
    for (const HttpReply& reply : uploads.get()) {
        EXPECT_EQ(reply.status, 503) << reply.curl_error;
        EXPECT_NE(reply.headers.find("Retry-After: 5"), std::string::npos) << reply.headers;
        const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(answer.is_object() && (answer["error"] == "server_stopping" || answer["error"] == "store_unavailable"))
            << reply.body;
    }
    EXPECT_NE(server.log().find("requests answered 503 (server stopping)"), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("Server stopped (0 requests unfinished)"), std::string::npos) << server.log();
    EXPECT_EQ(files_under(server.spool()), std::vector<std::string>{});
}

TEST_F(StoppingWithAStalledStore, ASecondStopSignalEndsTheProcessAtOnce) {
    start_three_stalled_uploads();
    signal_process(server.process, server_is_windows_build() ? SIGINT : SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [status, took] = stop_and_time("second");
    EXPECT_EQ(status, 1);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_NE(server.log().find("| ERROR | mirrovane | A second stop signal: ending now"), std::string::npos)
        << server.log();
    uploads.get();
}

// At its connection limit the server still has the descriptors its store needs: more uploads
// at once than it stores at once, under a limit of 256 open files, each holding its received
// photo while it waits, and all of them reach the store.
TEST_F(ObjectStoreUpload, AtTheConnectionLimitTheStoreStillConnects) {
    if (server_is_windows_build()) GTEST_SKIP() << "Windows has no limit of open files";
    nlohmann::json config_keys = config(gateway.endpoint.url);
    config_keys["port"] = server.port;
    server.exe = install_server(server.base.path, config_keys.dump());
    std::vector<std::string> environment = credentials();
    server.process = start_process({"prlimit", "--nofile=256:256", server.exe.string()}, server.base.path, environment,
                                   server.base.path / "console");
    ASSERT_TRUE(wait_until_listening(server.process, server.port)) << server.standard_error();
    // Sent whole as soon as each connects: a device slow to send its head at the limit would
    // have its connection closed to make room, which is not what this test is about.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\nSite 4\r\n"
                             "--b\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nA17\r\n"
                             "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n" +
                             random_bytes(4 << 20) + "\r\n--b--\r\n";
    const std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::string> answers(96);
    std::vector<std::thread> uploaders;
    for (auto& answer : answers)
        uploaders.emplace_back([&] {
            RawClient client(server.port);
            client.send(request);
            answer = client.read_until("", std::chrono::seconds(60));
        });
    for (auto& uploader : uploaders) uploader.join();
    int stored = 0;
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
        stored += answer.rfind("HTTP/1.1 200 OK", 0) == 0;
    }
    EXPECT_EQ(stored, 96) << server.log().substr(0, 3000);
    EXPECT_NE(server.log().find("Open file limit: 256; at most 32 connections"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace mirrovane::testing
