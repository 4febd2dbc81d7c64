// Partial uploads kept in the bucket, as two servers sharing it see them: against the S3 gateway
// the MIRROVANE_TEST_S3_* variables name, each test under a fresh random prefix.

#include "store/bucket_partial_uploads.hpp"
#include "store/bucket_upload_state.hpp"

#include <chrono>
#include <list>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "server/settings.hpp"
#include "store/layout.hpp"
#include "web/upload.hpp"
#include "support/s3_gateway.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MIB = 1 << 20;
constexpr auto DAY = std::chrono::milliseconds(24h);

TEST(BucketUploadState, APartSizeFitsEveryLengthInTheMostParts) {
    const struct {
        std::uint64_t length;
        std::optional<std::uint64_t> part_size;
    } cases[] = {
        {0, 5 * MIB},
        {5 * MIB + 1, 5 * MIB},
        {std::uint64_t{5} << 30, 5 * MIB},           // the largest photo: 1,024 parts
        {10000 * 5 * MIB, 5 * MIB},                  // just fits in 10,000 parts
        {10000 * 5 * MIB + 1, 6 * MIB},              // rounded up to whole MiB
        {std::uint64_t{100} << 30, 11 * MIB},        // 10.24 MiB a part
        {10000 * MAX_PART_BYTES, MAX_PART_BYTES},    // the most there can be
        {10000 * MAX_PART_BYTES + 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(part_size_for(c.length), c.part_size);
        if (c.part_size) {
            EXPECT_LE((c.length + *c.part_size - 1) / *c.part_size, MAX_PARTS_PER_UPLOAD);
        }
    }
}

TEST(BucketUploadState, ReadsBackWhatItWroteAndNothingElse) {
    BucketUploadState state{.upload = {.protocol = "draft", .length = 12 * MIB, .offset = 7 * MIB, .expires_ms = 99,
                                       .request = {{"fields", {{"project", "P"}}}}},
                            .part_size = 5 * MIB,
                            .parts = {".uploads/x.part-a", ".uploads/x.part-b"},
                            .sha256_progress = "progress",
                            .holder = "h",
                            .held_until_ms = 5,
                            .photo_name = "P/2027-01-04_A/photo_1.jpg",
                            .mark = "m"};
    const std::optional<BucketUploadState> back = state_of(state_text(state));
    ASSERT_TRUE(back);
    EXPECT_EQ(state_text(*back), state_text(state));
    EXPECT_EQ(back->parts[1], ".uploads/x.part-b");
    EXPECT_EQ(back->upload.length, 12 * MIB);
    const auto pieces = back->pieces();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].second, 5 * MIB);
    EXPECT_EQ(pieces[1].second, 2 * MIB);

    BucketUploadState too_few = state;
    too_few.parts.pop_back();
    for (const std::string& text : {std::string("not json"), std::string("{}"), std::string("[1]"),
                                    state_text(state).replace(state_text(state).find("\"part_size\":5242880"), 19,
                                                              "\"part_size\":1"),
                                    state_text(too_few)}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(state_of(text));
    }
}

class BucketPartialUploadsTest : public GatewayTest {
protected:
    BucketPartialUploadsTest() : GatewayTest("bucket-partial-uploads-test") {}

    // One server's view of the bucket, its parts spooled in a folder of its own; no sweep runs.
    std::unique_ptr<BucketPartialUploads> server(std::chrono::milliseconds keep = DAY) {
        spools.emplace_back();
        return std::make_unique<BucketPartialUploads>(bucket, spools.back().path, keep, std::uint64_t{5} << 30,
                                                      MAX_PARTIAL_UPLOADS_IN_PROGRESS, false);
    }

    // Writes bytes as the HTTP layer does: a chunk at a time, catching up whenever asked.
    static void send(Appending& appending, std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 256 << 10) {
            appending.write(bytes.substr(at, 256 << 10));
            if (appending.behind()) appending.catch_up();
        }
    }

    std::optional<BucketUploadState> state_in_bucket(const std::string& id) const {
        const S3Answer got = get_object(gateway.endpoint, gateway.bucket, prefix + partial_upload_state_name(id));
        if (got.status != 200) return std::nullopt;
        return state_of(got.body);
    }

    std::vector<std::string> keys_below(const std::string& folder) const {
        std::vector<std::string> keys;
        for (const ListedObject& object : list_objects(gateway.endpoint, gateway.bucket, prefix + folder).objects)
            keys.push_back(object.key.substr(prefix.size()));
        return keys;
    }

    // The staged photo's bytes in the bucket, its parts one after the other.
    std::string staged_bytes(const StagedPhoto& staged) const {
        std::string bytes;
        for (const auto& [name, size] : staged.pieces) {
            const std::string part = get_object(gateway.endpoint, gateway.bucket, prefix + name, {}, 64 << 20).body;
            EXPECT_EQ(part.size(), size) << name;
            bytes += part;
        }
        return bytes;
    }

    std::list<TempDir> spools;  // a list: a folder never moves
    const nlohmann::ordered_json request{{"fields", {{"project", "P"}, {"device_id", "A"}, {"filename", "a.jpg"}}}};
};

// A device cut off after 7 MiB resumes through the other server, which goes on from what the
// bucket holds: one full part and the 2 MiB after it.
TEST_F(BucketPartialUploadsTest, AnUploadBegunOnOneServerIsCompletedOnTheOther) {
    const std::string photo = random_bytes(14 * MIB + 3);
    const auto a = server(), b = server();
    const std::string id = new_upload_id();
    {
        PartialUploads::Start start = a->create(id, "tus", photo.size(), request);
        ASSERT_TRUE(start.appending) << static_cast<int>(start.problem.value());
        send(*start.appending, std::string_view(photo).substr(0, 7 * MIB));
        EXPECT_EQ(start.appending->commit().offset, 7 * MIB);
        start.appending->release();
    }
    const std::optional<BucketUploadState> kept = state_in_bucket(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->parts.size(), 2u);  // a full part and a shorter one
    EXPECT_TRUE(kept->holder.empty());
    // No spool file stays behind an append.
    EXPECT_TRUE(std::filesystem::is_empty(spools.front().path));

    const PartialUploads::Lookup found = b->look_up(id);
    ASSERT_FALSE(found.problem);
    EXPECT_EQ(found.state.offset, 7 * MIB);
    PartialUploads::Start resumed = b->start_append(id, 7 * MIB, photo.size() - 7 * MIB);
    ASSERT_TRUE(resumed.appending);
    send(*resumed.appending, std::string_view(photo).substr(7 * MIB));
    const PartialUploadState whole = resumed.appending->commit();
    EXPECT_TRUE(whole.whole());
    const WholeUpload taken = resumed.appending->take_whole();
    ASSERT_TRUE(taken.staged);
    EXPECT_EQ(taken.sha256_hex, to_hex(hash_of(HashAlgorithm::sha256, photo)));
    EXPECT_EQ(taken.staged->bytes, photo.size());
    EXPECT_TRUE(staged_bytes(*taken.staged) == photo) << "the assembled photo differs from the one sent";

    const std::optional<BucketUploadState> done = state_in_bucket(id);
    ASSERT_TRUE(done);
    // Two parts of one size and a short last one; the shorter part of the first append is gone.
    ASSERT_EQ(done->parts.size(), 3u);
    EXPECT_EQ(done->parts[0], kept->parts[0]);
    EXPECT_NE(done->parts[1], kept->parts[1]);
    resumed.appending->finish({{"status", 200}, {"body", {{"status", "ok"}}}, {"headers", nlohmann::ordered_json::object()}});
    resumed.appending->release();
    EXPECT_EQ(keys_below(std::string(PARTIAL_UPLOADS_FOLDER)), std::vector<std::string>{});
    const PartialUploads::Lookup answered = a->look_up(id);
    ASSERT_FALSE(answered.problem);
    ASSERT_TRUE(answered.state.answer);
    EXPECT_EQ(answered.state.answer->at("status"), 200);
}

// A second append is refused while the first holds; asking the offset ends a hold that is not
// let go, and the append that held it then changes nothing the bucket holds.
TEST_F(BucketPartialUploadsTest, AHoldEndedByAnOffsetAskedLeavesItsAppendNothingToChange) {
    const std::string photo = random_bytes(12 * MIB);
    const auto a = server(), b = server();
    const std::string id = new_upload_id();
    PartialUploads::Start first = a->create(id, "tus", photo.size(), request);
    ASSERT_TRUE(first.appending);
    send(*first.appending, std::string_view(photo).substr(0, 6 * MIB));  // one part kept, 1 MiB spooled

    EXPECT_EQ(b->start_append(id, 5 * MIB, std::nullopt).problem, PartialProblem::held);
    const auto asked = std::chrono::steady_clock::now();
    const PartialUploads::Lookup found = b->look_up(id);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, HOLD_WAIT);
    ASSERT_FALSE(found.problem);
    EXPECT_EQ(found.state.offset, 5 * MIB);
    const std::vector<std::string> parts = state_in_bucket(id)->parts;
    ASSERT_EQ(parts.size(), 1u);

    EXPECT_THROW(first.appending->commit(), HoldLost);
    first.appending->release();
    EXPECT_EQ(state_in_bucket(id)->upload.offset, 5 * MIB);
    EXPECT_EQ(keys_below(partial_upload_name(id) + ".part"), parts)
        << "a part of the append that lost its hold stays";

    PartialUploads::Start second = b->start_append(id, 5 * MIB, photo.size() - 5 * MIB);
    ASSERT_TRUE(second.appending);
    send(*second.appending, std::string_view(photo).substr(5 * MIB));
    EXPECT_TRUE(second.appending->commit().whole());
    const WholeUpload taken = second.appending->take_whole();
    EXPECT_TRUE(staged_bytes(*taken.staged) == photo);
}

// A photo shorter than a part is one part, and an append that received all of it sends it from
// the spool.
TEST_F(BucketPartialUploadsTest, APhotoShorterThanAPartIsItsTail) {
    const std::string photo = random_bytes(3 * MIB + 5);
    const auto a = server();
    const std::string id = new_upload_id();
    PartialUploads::Start start = a->create(id, "draft", std::nullopt, request);
    ASSERT_TRUE(start.appending);
    send(*start.appending, photo);
    EXPECT_TRUE(start.appending->commit(true).whole());
    const WholeUpload taken = start.appending->take_whole();
    ASSERT_TRUE(taken.staged);
    EXPECT_FALSE(taken.staged->local_file.empty());
    EXPECT_TRUE(staged_bytes(*taken.staged) == photo);
    EXPECT_EQ(taken.sha256_hex, to_hex(hash_of(HashAlgorithm::sha256, photo)));
    EXPECT_EQ(state_in_bucket(id)->parts.size(), 1u);
}

// Bytes that fail their checksum are given up: the state is again what it was before the
// append, and the parts sent meanwhile go.
TEST_F(BucketPartialUploadsTest, DiscardedBytesLeaveTheUploadAsItWas) {
    const std::string photo = random_bytes(12 * MIB);
    const auto a = server();
    const std::string id = new_upload_id();
    PartialUploads::Start start = a->create(id, "tus", photo.size(), request);
    send(*start.appending, std::string_view(photo).substr(0, 2 * MIB));
    start.appending->commit();
    start.appending->release();

    PartialUploads::Start bad = a->start_append(id, 2 * MIB, std::nullopt);
    ASSERT_TRUE(bad.appending);
    send(*bad.appending, random_bytes(6 * MIB));  // a part sent
    bad.appending->discard();
    bad.appending->release();
    const std::optional<BucketUploadState> back = state_in_bucket(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->upload.offset, 2 * MIB);
    EXPECT_EQ(back->parts.size(), 1u);
    EXPECT_EQ(keys_below(partial_upload_name(id) + ".part"), back->parts);

    PartialUploads::Start good = a->start_append(id, 2 * MIB, std::nullopt);
    send(*good.appending, std::string_view(photo).substr(2 * MIB));
    EXPECT_TRUE(good.appending->commit().whole());
    EXPECT_TRUE(staged_bytes(*good.appending->take_whole().staged) == photo);
}

// An upload nobody touched for its keeping time goes with its parts, and so do parts that no
// upload names and expired answers.
TEST_F(BucketPartialUploadsTest, TheSweepRemovesExpiredUploadsAndWhatNoUploadNames) {
    const auto a = server(500ms);
    const std::string id = new_upload_id();
    PartialUploads::Start start = a->create(id, "tus", 20 * MIB, request);
    send(*start.appending, random_bytes(7 * MIB));
    start.appending->commit();
    start.appending->release();
    const std::string orphan = partial_upload_part_name(new_upload_id(), "x");
    ASSERT_EQ(put_object(gateway.endpoint, gateway.bucket, prefix + orphan, "left").status, 200);
    const std::string answered = answered_upload_name(new_upload_id());
    ASSERT_EQ(put_object(gateway.endpoint, gateway.bucket, prefix + answered, "{}").status, 200);
    const std::string kept_id = new_upload_id();
    const auto b = server(DAY);
    ASSERT_TRUE(b->create(kept_id, "tus", 10, request).appending);

    EXPECT_EQ(a->sweep(now_ms(), EXPIRED_BATCH), 0u) << "nothing has expired yet";
    std::this_thread::sleep_for(1500ms);
    // The kept upload is one of another server's, with a day to live: left alone.
    EXPECT_EQ(a->sweep(now_ms(), EXPIRED_BATCH), 1u);
    EXPECT_EQ(keys_below(std::string(PARTIAL_UPLOADS_FOLDER)),
              std::vector<std::string>{partial_upload_state_name(kept_id)});
    EXPECT_EQ(keys_below(std::string(ANSWERED_UPLOADS_FOLDER)), std::vector<std::string>{});
    EXPECT_EQ(a->look_up(id).problem, PartialProblem::unknown);
}

// The reserve of free space counts what the spool holds of an append, not the whole body: the
// upload's shorter last part read back and its bytes up to a part, and as the part is sent the
// few bytes past it.
TEST_F(BucketPartialUploadsTest, AnAppendTakesTheRoomOfAPartAtMost) {
    const auto a = server();
    EXPECT_EQ(a->room_for(1), 5 * MIB + 1);
    EXPECT_EQ(a->room_for(3 * MIB), 6 * MIB);
    EXPECT_EQ(a->room_for(std::uint64_t{4} << 30), 6 * MIB);
    EXPECT_EQ(a->room_for(std::nullopt), 6 * MIB) << "a body of unknown length";
}

// A whole upload completed as the server completes one: through upload, with its staged photo.
class BucketCompletion : public BucketPartialUploadsTest {
protected:
    void SetUp() override {
        BucketPartialUploadsTest::SetUp();
        if (IsSkipped()) return;
        settings.BUCKET = bucket;
        store = open_store(settings);
    }

    // A new upload of `photo`, whole in the bucket; its id.
    std::string whole_upload(BucketPartialUploads& uploads, const std::string& photo) {
        const std::string id = new_upload_id();
        PartialUploads::Start start = uploads.create(id, "tus", photo.size(), request);
        send(*start.appending, photo);
        EXPECT_TRUE(start.appending->commit().whole());
        start.appending->release();
        return id;
    }

    // Completes the upload through `uploads`; `stop_at` names a step where it stops as a crash would.
    JsonAnswer complete(BucketPartialUploads& uploads, const std::string& id, const UploadRetry& retry) {
        const PartialUploads::Lookup found = uploads.look_up(id);
        EXPECT_FALSE(found.problem);
        PartialUploads::Start start = uploads.start_append(id, found.state.offset, 0);
        EXPECT_TRUE(start.appending);
        WholeUpload whole = start.appending->take_whole();
        ReceivedPhoto photo{.staged = std::move(whole.staged), .known_sha256 = whole.sha256_hex};
        struct Release {
            Appending& appending;
            ~Release() { appending.release(); }
        } release{*start.appending};
        JsonAnswer answer = upload(form, photo, *store, retry);
        start.appending->finish({{"status", answer.status}, {"body", answer.body}, {"headers", nlohmann::ordered_json::object()}});
        return answer;
    }

    std::vector<std::string> photos_in_day_folder() const {
        return keys_below("P/" + local_date() + "_A/");
    }

    TempDir dir;
    Settings settings{.IDEMPOTENCY_DAYS = 1, .SPOOL_DIR = dir.path / "spool"};
    std::unique_ptr<Store> store;
    const Form form{.fields = {{"project", "P"}, {"device_id", "A"}}, .file_part_names = {"file"}, .file_name = "a.jpg"};
};

// A completion stopped at any step, as by a crash, and redone by another server ends with one
// photo, whole, under the name the first try gave it once it had one; keyed or not.
TEST_F(BucketCompletion, ACompletionStoppedAtAnyStepIsRedoneWithTheOnePhoto) {
    struct Stopped {};
    const struct {
        const char* step;
        bool keyed;
    } cases[] = {{"intent kept", true}, {"photo stored", true}, {"answer kept", true}, {"photo stored", false},
                 {"folders flushed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.keyed ? ", keyed" : ""));
        const auto first = server(), second = server();
        const std::string photo = random_bytes(7 * MIB + 9);
        const std::string id = whole_upload(*first, photo);
        UploadRetry retry{.key = c.keyed ? "k-" + random_hex() : std::string(), .answer_sha256 = c.keyed};
        retry._after_step = [&](std::string_view done) {
            if (done == c.step) throw Stopped{};
        };
        const std::vector<std::string> before = photos_in_day_folder();
        EXPECT_THROW(complete(*first, id, retry), Stopped);
        const std::vector<std::string> stopped = photos_in_day_folder();

        retry._after_step = {};
        const JsonAnswer answer = complete(*second, id, retry);
        ASSERT_EQ(answer.status, 200u) << answer.body.dump();
        std::vector<std::string> after = photos_in_day_folder();
        ASSERT_EQ(after.size(), before.size() + 1) << "the photo is not stored once";
        const std::string saved_as = answer.body["saved_as"];
        const std::string key = saved_as.substr(("s3://" + gateway.bucket + "/").size());
        EXPECT_TRUE(get_object(gateway.endpoint, gateway.bucket, key, {}, 64 << 20).body == photo);
        if (stopped.size() > before.size()) {
            EXPECT_EQ(stopped, after) << "the redo stored its photo under another name";
        }
        if (c.keyed) {
            EXPECT_EQ(answer.body["sha256"], to_hex(hash_of(HashAlgorithm::sha256, photo)));
        }
        EXPECT_TRUE(second->look_up(id).state.answer);
    }
}

// Names taken by other servers' photos in the millisecond the completion begins are passed
// over, and those photos stay as they were.
TEST_F(BucketCompletion, ACompletionNeverReplacesAPhotoUnderTheNameItTries) {
    const auto uploads = server();
    const std::string photo = random_bytes(6 * MIB);
    const std::string id = whole_upload(*uploads, photo);
    constexpr int TAKEN = 40;
    std::int64_t first = 0;
    const auto taken = [&](int ms) { return prefix + "P/" + local_date() + "_A/photo_" + std::to_string(first + ms) + ".jpg"; };
    // The names are taken ahead of the clock, as far ahead as the gateway needs to take them
    // all: under wine on a busy machine 40 writes may take longer than half a second.
    for (std::int64_t lead = 500;; lead *= 2) {
        first = now_ms() + lead;
        for (int ms = 0; ms < TAKEN; ++ms)
            ASSERT_EQ(put_object(gateway.endpoint, gateway.bucket, taken(ms), "taken " + std::to_string(ms)).status, 200);
        if (now_ms() < first) break;
        ASSERT_LT(lead, 16000) << "the gateway took too long to take the names ahead of the clock";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(first + 5 - now_ms()));

    const JsonAnswer answer = complete(*uploads, id, {});
    ASSERT_EQ(answer.status, 200u) << answer.body.dump();
    const std::string saved_as = answer.body["saved_as"];
    for (int ms = 0; ms < TAKEN; ++ms) {
        EXPECT_EQ(get_object(gateway.endpoint, gateway.bucket, taken(ms)).body, "taken " + std::to_string(ms));
        EXPECT_NE(saved_as, "s3://" + gateway.bucket + "/" + taken(ms));
    }
    EXPECT_TRUE(get_object(gateway.endpoint, gateway.bucket, saved_as.substr(("s3://" + gateway.bucket + "/").size()),
                           {}, 64 << 20)
                    .body == photo);
}

TEST_F(BucketPartialUploadsTest, IdsThatNoUploadCanHaveNameNothing) {
    const auto a = server();
    for (const std::string id : {"", "../users", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde/",
                                 "0123456789abcdef0123456789abcdef0"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(a->look_up(id).problem, PartialProblem::unknown);
        EXPECT_EQ(a->start_append(id, 0, std::nullopt).problem, PartialProblem::unknown);
        EXPECT_EQ(a->remove(id), PartialProblem::unknown);
    }
}

}  // namespace
}  // namespace mirrovane::testing
