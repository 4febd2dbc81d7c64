// Resumable uploads through two servers that share one bucket, behind a round-robin balancer:
// a device whose link drops goes on through whichever server it reaches next, from what the
// bucket holds, whatever happened to the server or the store meanwhile.

#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "server/settings.hpp"
#include "store/bucket_partial_uploads.hpp"
#include "store/bucket_upload_state.hpp"
#include "store/layout.hpp"
#include "store/s3_client.hpp"
#include "support/load_balancer.hpp"
#include "support/raw_client.hpp"
#include "support/resumable_client.hpp"
#include "support/s3_gateway.hpp"
#include "support/server.hpp"
#include "support/tcp_proxy.hpp"

namespace mirrovane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MIB = 1 << 20;
constexpr std::size_t PART = 5 * MIB;
// project P, device_id A17, device_label Cam-2, filename IMG_0042.JPG
constexpr const char* METADATA = "project UA==,device_id QTE3,device_label Q2FtLTI=,filename SU1HXzAwNDIuSlBH";

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

class SharedBucketResumable : public GatewayTest {
protected:
    SharedBucketResumable() : GatewayTest("shared-bucket-resumable-test") {}

    std::string config(const std::string& endpoint) const {
        return ", \"s3_endpoint\": \"" + endpoint + "\", \"s3_region\": \"" + gateway.endpoint.region + "\"";
    }
    std::vector<std::string> credentials() const {
        return {"AWS_ACCESS_KEY_ID=" + gateway.endpoint.access_key_id,
                "AWS_SECRET_ACCESS_KEY=" + gateway.endpoint.secret_access_key};
    }
    std::string root() const { return "\"s3://" + gateway.bucket + "/" + prefix + "\""; }

    // Both servers on the gateway; the balancer in front of them when `balanced`.
    void start_servers(bool balanced) {
        for (auto& server : servers) server.emplace(config(gateway.endpoint.url), credentials(), root());
        if (balanced) {
            if (!nginx_installed()) GTEST_SKIP() << "No nginx at " << NGINX_BINARY << " to balance the servers";
            balancer.emplace(std::vector<int>{servers[0]->port, servers[1]->port});
        }
    }

    // A new tus upload of `length` bytes through `port`; its path on the server.
    std::string create(int port, std::size_t length) const {
        const HttpReply created = curl(port, "/files/",
                                       {"-X", "POST", "-H", "Tus-Resumable: 1.0.0", "-H",
                                        "Upload-Length: " + std::to_string(length), "-H",
                                        std::string("Upload-Metadata: ") + METADATA},
                                       scratch.path);
        EXPECT_EQ(created.status, 201) << created.body;
        std::smatch location;
        EXPECT_TRUE(std::regex_search(created.headers, location, std::regex("Location: (/files/[0-9a-f]+)")))
            << created.headers;
        return location.empty() ? std::string() : location[1].str();
    }

    // PATCH of bytes at an offset, with curl.
    HttpReply append(int port, const std::string& upload, std::size_t offset, const std::string& bytes) const {
        const fs::path body = scratch.path / ("body-" + random_hex());
        write_file(body, bytes);
        return curl(port, upload,
                    {"-X", "PATCH", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Offset: " + std::to_string(offset), "-H",
                     "Content-Type: application/offset+octet-stream", "--data-binary", "@" + body.string()},
                    scratch.path);
    }

    std::optional<std::size_t> offset_told(int port, const std::string& upload) const {
        const HttpReply head = curl(port, upload, {"-I", "-H", "Tus-Resumable: 1.0.0"}, scratch.path);
        std::smatch offset;
        if (head.status != 200 || !std::regex_search(head.headers, offset, std::regex("Upload-Offset: (\\d+)")))
            return std::nullopt;
        return std::stoull(offset[1].str());
    }

    // The upload's state as the bucket holds it.
    std::optional<BucketUploadState> kept(const std::string& upload) const {
        const std::string id = upload.substr(upload.rfind('/') + 1);
        const S3Answer got = get_object(gateway.endpoint, gateway.bucket, prefix + partial_upload_state_name(id));
        if (got.status != 200) return std::nullopt;
        return state_of(got.body);
    }

    // Waits until the bucket holds at least `offset` bytes of the upload.
    bool wait_until_kept(const std::string& upload, std::size_t offset) const {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            const std::optional<BucketUploadState> state = kept(upload);
            if (state && state->upload.offset >= offset) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The photos stored below the project, with their bytes.
    std::vector<std::pair<std::string, std::string>> photos() const {
        std::vector<std::pair<std::string, std::string>> found;
        for (const ListedObject& object : list_objects(gateway.endpoint, gateway.bucket, prefix + "P/").objects)
            found.emplace_back(object.key.substr(prefix.size()),
                               get_object(gateway.endpoint, gateway.bucket, object.key, {}, 64 << 20).body);
        return found;
    }

    // The one photo stored, once it is checked to be under the day folder's usual name.
    std::string the_photo() const {
        const auto found = photos();
        EXPECT_EQ(found.size(), 1u);
        if (found.size() != 1) return {};
        EXPECT_TRUE(std::regex_match(found[0].first, std::regex("P/" + local_date() + "_Cam-2/photo_\\d+\\.JPG")))
            << found[0].first;
        return found[0].second;
    }

    // A PATCH whose body a test sends by hand, part of it now and the rest later.
    std::unique_ptr<RawClient> begin_append(int port, const std::string& upload, std::size_t offset,
                                            std::size_t length) const {
        auto client = std::make_unique<RawClient>(port);
        client->send("PATCH " + upload + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: " +
                     std::to_string(offset) + "\r\nContent-Type: application/offset+octet-stream\r\nContent-Length: " +
                     std::to_string(length) + "\r\n\r\n");
        return client;
    }

    // A server's view of the bucket as this process holds it, on `through`'s endpoint.
    std::unique_ptr<BucketPartialUploads> uploads_in(const S3Bucket& through) {
        return std::make_unique<BucketPartialUploads>(through, scratch.path / ("spool-" + random_hex()), 24h,
                                                      std::uint64_t{5} << 30, MAX_PARTIAL_UPLOADS_IN_PROGRESS, false);
    }

    // What a device's tus creation with METADATA records.
    const nlohmann::ordered_json tus_request{
        {"fields", {{"project", "P"}, {"device_id", "A17"}, {"device_label", "Cam-2"}, {"filename", "IMG_0042.JPG"}}}};

    TempDir scratch;
    std::optional<RunningServer> servers[2];
    std::optional<LoadBalancer> balancer;
};

class SharedBucketResumableClient : public SharedBucketResumable, public ::testing::WithParamInterface<Protocol> {};

// The client is cut off twice; round robin sends each resume to the other server.
TEST_P(SharedBucketResumableClient, APhotoCutOffTwiceGoesOnThroughEitherServerAndIsStoredOnce) {
    if (const std::optional<std::string> missing = client_missing()) FAIL() << *missing;
    start_servers(true);
    if (IsSkipped()) return;
    const std::string photo_bytes = random_photo(24 * MIB + 7);
    const fs::path photo = scratch.path / "IMG_0042.JPG";
    write_file(photo, photo_bytes);
    const ClientRun run = run_client(
        scratch.path, {{"base", base_url(balancer->port)},
                       {"protocol", GetParam().name},
                       {"file", photo.string()},
                       {"cuts", {0.3, 0.7}},
                       {"metadata", {{"project", "P"}, {"device_id", "A17"}, {"device_label", "Cam-2"},
                                     {"filename", "IMG_0042.JPG"}}}});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    const auto result = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << run.out;
    EXPECT_EQ(result["cuts"], 2) << run.err;
    const std::size_t forwarded = result["bytes_forwarded"];
    EXPECT_LE(forwarded, photo_bytes.size() + PART) << run.err;
    RecordProperty("bytes_forwarded", std::to_string(forwarded));
    // Round robin alternates the requests: the server asked for an offset is never the one whose
    // append was cut, so every resume goes on from what the other server kept in the bucket.
    for (auto& server : servers)
        EXPECT_NE(server->log().find(" /files/"), std::string::npos) << "a server the upload never reached";
    EXPECT_TRUE(the_photo() == photo_bytes) << "the stored photo differs from the one sent";
    nlohmann::json answer = result["response_body"];
    if (!GetParam().answers_on_completion) {
        const std::string url = result["url"];
        const HttpReply reply = curl(balancer->port, url.substr(url.find("/files/")), {}, scratch.path);
        ASSERT_EQ(reply.status, 200) << reply.body;
        answer = nlohmann::json::parse(reply.body, nullptr, false);
    }
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer.value("saved_as", ""), "s3://" + gateway.bucket + "/" + prefix + photos().at(0).first);
    // Nothing of the upload stays in progress.
    EXPECT_EQ(list_objects(gateway.endpoint, gateway.bucket, prefix + std::string(PARTIAL_UPLOADS_FOLDER)).objects.size(),
              0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, SharedBucketResumableClient, ::testing::ValuesIn(PROTOCOLS),
                         [](const ::testing::TestParamInfo<Protocol>& info) { return protocol_test_name(info.param); });

// The server holding an append dies; the device resumes through the other, from the part the
// bucket holds, and the photo is whole.
TEST_F(SharedBucketResumable, AfterTheHoldersKillTheOtherServerGoesOnFromWhatTheBucketHolds) {
    start_servers(false);
    const std::string photo = random_photo(12 * MIB + 1);
    const std::string upload = create(servers[0]->port, photo.size());
    ASSERT_FALSE(upload.empty());
    auto client = begin_append(servers[0]->port, upload, 0, photo.size());
    client->send(photo.substr(0, 7 * MIB));
    ASSERT_TRUE(wait_until_kept(upload, PART));

    Process& holder = servers[0]->process;
    ASSERT_GT(holder.pid, 0);
    signal_process(holder, SIGKILL);
    EXPECT_EQ(wait_for_exit(holder, 10s), 128 + SIGKILL);
    client.reset();

    const std::optional<std::size_t> told = offset_told(servers[1]->port, upload);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, kept(upload)->upload.offset) << "an offset the bucket does not hold";
    EXPECT_EQ(*told, PART);
    const HttpReply rest = append(servers[1]->port, upload, *told, photo.substr(*told));
    ASSERT_EQ(rest.status, 204) << rest.body;
    EXPECT_EQ(curl(servers[1]->port, upload, {}, scratch.path).status, 200);
    EXPECT_TRUE(the_photo() == photo) << "the stored photo differs from the one sent";
}

// The gateway stops answering, or is gone, in the middle of an append: the device is told to
// come back (503), is never told an offset the bucket does not hold, and goes on once the
// gateway is back.
TEST_F(SharedBucketResumable, AGatewayAwayMidAppendIsAnswered503AndTheUploadGoesOnOnceItIsBack) {
    for (const TcpProxy::Mode away : {TcpProxy::Mode::refusing, TcpProxy::Mode::frozen}) {
        SCOPED_TRACE(away == TcpProxy::Mode::frozen ? "frozen" : "refusing");
        TcpProxy proxy(port_of(gateway.endpoint.url));
        RunningServer server(config(proxy.url()), credentials(), root());
        const std::string photo = random_photo(12 * MIB + (away == TcpProxy::Mode::frozen ? 2 : 3));
        const std::string upload = create(server.port, photo.size());
        ASSERT_FALSE(upload.empty());
        auto client = begin_append(server.port, upload, 0, photo.size());
        client->send(photo.substr(0, 7 * MIB));
        ASSERT_TRUE(wait_until_kept(upload, PART));
        proxy.set_mode(away);
        client->send(photo.substr(7 * MIB));
        const std::string& reply = client->read_until("\r\n\r\n", 60s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
        EXPECT_NE(reply.find("Retry-After: 5"), std::string::npos) << reply;
        EXPECT_FALSE(offset_told(server.port, upload)) << "an offset told while the bucket cannot be read";

        proxy.set_mode(TcpProxy::Mode::forwarding);
        const std::optional<std::size_t> told = offset_told(server.port, upload);
        ASSERT_TRUE(told);
        EXPECT_EQ(*told, kept(upload)->upload.offset) << "an offset the bucket does not hold";
        const HttpReply rest = append(server.port, upload, *told, photo.substr(*told));
        ASSERT_EQ(rest.status, 204) << rest.body;
        const auto found = photos();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(found[0].second == photo) << "the stored photo differs from the one sent";
        ASSERT_EQ(delete_object(gateway.endpoint, gateway.bucket, prefix + found[0].first).status, 204);
    }
}

// Two devices append to one upload at once through the two servers (a URL that leaked): one
// append is taken, the other refused, and the photo is the one of them, whole.
TEST_F(SharedBucketResumable, OfTwoAppendsRacingForOneUploadOneWinsAndNothingIsTorn) {
    start_servers(false);
    const std::string first = random_photo(8 * MIB + 4), second = random_photo(8 * MIB + 5).substr(0, first.size());
    const std::string upload = create(servers[0]->port, first.size());
    ASSERT_FALSE(upload.empty());
    HttpReply replies[2];
    std::thread racing([&] { replies[1] = append(servers[1]->port, upload, 0, second); });
    replies[0] = append(servers[0]->port, upload, 0, first);
    racing.join();
    std::vector<int> statuses{replies[0].status, replies[1].status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses[0], 204) << replies[0].body << replies[1].body;
    EXPECT_TRUE(statuses[1] == 409 || statuses[1] == 423) << statuses[1];
    const std::string stored = the_photo();
    EXPECT_TRUE(stored == (replies[0].status == 204 ? first : second)) << "the photo is not the winner's whole";
}

// A whole upload whose completion another server is at work on: a device asking its offset is
// told to come back, not that the photo is stored; once that hold has ended, the offset asked
// completes the photo.
TEST_F(SharedBucketResumable, AnUploadBeingCompletedElsewhereIsNotToldWholeUntilItsPhotoIsStored) {
    start_servers(false);
    const std::string photo = random_photo(6 * MIB + 5);
    const auto elsewhere = uploads_in(bucket);
    const std::string id = new_upload_id();
    PartialUploads::Start start = elsewhere->create(id, "tus", photo.size(), tus_request);
    ASSERT_TRUE(start.appending);
    for (std::size_t at = 0; at < photo.size(); at += MIB) {
        start.appending->write(std::string_view(photo).substr(at, MIB));
        if (start.appending->behind()) start.appending->catch_up();
    }
    ASSERT_TRUE(start.appending->commit().whole());

    const std::string upload = "/files/" + id;
    const HttpReply held = curl(servers[0]->port, upload, {"-I", "-H", "Tus-Resumable: 1.0.0"}, scratch.path);
    EXPECT_EQ(held.status, 423) << held.headers;
    EXPECT_NE(held.headers.find("Retry-After: 1"), std::string::npos) << held.headers;
    EXPECT_TRUE(photos().empty());

    start.appending->release();
    EXPECT_EQ(offset_told(servers[1]->port, upload), photo.size());
    EXPECT_TRUE(the_photo() == photo) << "the stored photo differs from the one sent";
}

// The answer to a state's write is lost, although the write landed: the append that made it
// cannot tell, so it leaves the part that state names, and the upload goes on from it through
// another server.
TEST_F(SharedBucketResumable, APartNamedByAStateWhoseWritesAnswerWasLostStays) {
    start_servers(false);
    TcpProxy proxy(port_of(gateway.endpoint.url));
    S3Bucket through_proxy = bucket;
    through_proxy.endpoint.url = proxy.url();
    const auto losing = uploads_in(through_proxy);
    const std::string photo = random_photo(9 * MIB + 7);
    const std::string id = new_upload_id();
    PartialUploads::Start start = losing->create(id, "tus", photo.size(), tus_request);
    ASSERT_TRUE(start.appending);
    for (std::size_t at = 0; at < 7 * MIB; at += MIB) {
        start.appending->write(std::string_view(photo).substr(at, MIB));
        if (start.appending->behind()) start.appending->catch_up();
    }
    proxy.lose_answers_to(partial_upload_state_name(id));
    EXPECT_THROW(start.appending->commit(), StoreUnavailable);
    start.appending->release();
    proxy.lose_answers_to("");
    ASSERT_EQ(kept("/files/" + id)->upload.offset, 7 * MIB) << "the lost write did not land";

    const std::string upload = "/files/" + id;
    const std::optional<std::size_t> told = offset_told(servers[0]->port, upload);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, 7 * MIB);
    const HttpReply rest = append(servers[0]->port, upload, *told, photo.substr(*told));
    ASSERT_EQ(rest.status, 204) << rest.body;
    EXPECT_TRUE(the_photo() == photo) << "the stored photo differs from the one sent";
}

// An append with a checksum whose link drops gives up what it had kept on the way: those bytes
// can never be checked.
TEST_F(SharedBucketResumable, AChecksummedAppendCutOffKeepsNothing) {
    start_servers(false);
    const std::string photo = random_photo(12 * MIB);
    const std::string upload = create(servers[0]->port, photo.size());
    ASSERT_FALSE(upload.empty());
    auto client = std::make_unique<RawClient>(servers[0]->port);
    client->send("PATCH " + upload + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: 0\r\n"
                 "Content-Type: application/offset+octet-stream\r\nUpload-Checksum: sha256 " +
                 base64(hash_of(HashAlgorithm::sha256, photo)) + "\r\nContent-Length: " + std::to_string(photo.size()) +
                 "\r\n\r\n" + photo.substr(0, 7 * MIB));
    ASSERT_TRUE(wait_until_kept(upload, PART));
    client.reset();
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && kept(upload)->upload.offset != 0) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(kept(upload)->upload.offset, 0u);
    EXPECT_EQ(offset_told(servers[1]->port, upload), 0u);
}

// An append whose hold a device's offset question ended (its own retry, on another connection)
// is refused when it ends, as one at a wrong offset is: not failed.
TEST_F(SharedBucketResumable, AnAppendThatLostItsHoldBeforeItsLastByteIsAnswered409) {
    start_servers(false);
    const std::string photo = random_photo(6 * MIB + 1);
    const std::string upload = create(servers[0]->port, photo.size());
    ASSERT_FALSE(upload.empty());
    auto client = begin_append(servers[0]->port, upload, 0, photo.size());
    client->send(photo.substr(0, photo.size() - 1));
    ASSERT_TRUE(wait_until_kept(upload, PART));
    EXPECT_EQ(offset_told(servers[1]->port, upload), PART) << "the hold is ended after a wait";
    client->send(photo.substr(photo.size() - 1));
    const std::string& reply = client->read_until("\r\n\r\n", 30s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 409", 0), 0u) << reply;
    const HttpReply rest = append(servers[1]->port, upload, PART, photo.substr(PART));
    ASSERT_EQ(rest.status, 204) << rest.body;
    EXPECT_TRUE(the_photo() == photo) << "the stored photo differs from the one sent";
}

// A form's completion stopped once its photo was stored, as by a crash: the server that
// completes it again finds that photo its own, and the photo is stored once.
TEST_F(SharedBucketResumable, AFormsCompletionRedoneAfterItsPhotoWasStoredKeepsTheOnePhoto) {
    start_servers(false);
    const std::string photo = random_photo(3 * MIB + 1);
    const auto field = [](const std::string& name, const std::string& value) {
        return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string form = field("project", "P") + field("device_id", "A17") + field("device_label", "Cam-2") +
                             "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"IMG_0042.JPG\"\r\n\r\n" +
                             photo + "\r\n--b--\r\n";
    const auto elsewhere = uploads_in(bucket);
    const std::string id = new_upload_id();
    PartialUploads::Start start = elsewhere->create(
        id, "draft", form.size(),
        {{"fields", nlohmann::ordered_json::object()}, {"interop", "6"}, {"content_type", "multipart/form-data; boundary=b"}});
    ASSERT_TRUE(start.appending);
    start.appending->write(form);
    ASSERT_TRUE(start.appending->commit(true).whole());
    {
        struct Stopped {};
        Settings settings{.BUCKET = bucket, .SPOOL_DIR = scratch.path / "store-spool"};
        const std::unique_ptr<Store> store = open_store(settings);
        const fs::path copied = scratch.path / "copied-photo";
        write_file(copied, photo);
        const std::optional<StagedPhoto> staged = start.appending->staged_from(copied, photo.size());
        ASSERT_TRUE(staged);
        EXPECT_THROW(store->keep_staged_photo(*staged, to_hex(hash_of(HashAlgorithm::sha256, photo)),
                                              {"P", local_date() + "_Cam-2", ".JPG"}, now_ms(), nullptr,
                                              [](std::string_view step) {
                                                  if (step == "photo stored") throw Stopped{};
                                              }),
                     Stopped);
        start.appending->release();
    }
    ASSERT_EQ(photos().size(), 1u);

    const HttpReply asked = curl(servers[0]->port, "/files/" + id, {"-I"}, scratch.path);
    EXPECT_EQ(asked.status, 204) << asked.headers;
    EXPECT_NE(asked.headers.find("Upload-Complete: ?1"), std::string::npos) << asked.headers;
    EXPECT_TRUE(the_photo() == photo) << "the photo is not stored once, whole";
}

}  // namespace
}  // namespace mirrovane::testing
