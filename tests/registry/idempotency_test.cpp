#include "registry/idempotency.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/settings.hpp"
#include "support/files.hpp"
#include "support/records_file.hpp"
#include "support/sync_counting_vfs.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

constexpr std::int64_t DAY_MS = 24 * 60 * 60 * 1000;
constexpr std::int64_t T0 = 1'800'000'000'000;

// Built by appending: g++ 12 warns falsely about "k" + std::to_string(i).
std::string numbered(std::string name, int i) { return name.append(std::to_string(i)); }

struct IdempotencyRecordsTest : ::testing::Test {
    TempDir dir;
    fs::path path = dir.path / "idempotency.sqlite3";
    const nlohmann::ordered_json answer = {{"status", "ok"}, {"saved_as", "p/x.jpg"}, {"sha256", "ab"}};

    // Claims the key as a new request and keeps the answer, committed.
    void answered(IdempotencyRecords& records, const std::string& key, std::int64_t now) {
        ASSERT_EQ(claim_key(records, "A", key, "f1", now).status, KeyStatus::new_request);
        keep_answer(records, "A", key, "f1", answer, now);
        wait_for_commits(records);
    }
};

TEST_F(IdempotencyRecordsTest, TellsEachKindOfRepeat) {
    IdempotencyRecords records(path, 7 * DAY_MS);
    ASSERT_EQ(claim_key(records, "A", "k", "f1", T0).status, KeyStatus::new_request);
    EXPECT_EQ(claim_key(records, "A", "k", "f1", T0).status, KeyStatus::in_progress);
    keep_answer(records, "A", "k", "f1", answer, T0);

    const KeyLookup replay = claim_key(records, "A", "k", "f1", T0 + 1);
    EXPECT_EQ(replay.status, KeyStatus::replay);
    EXPECT_EQ(replay.answer.dump(), answer.dump());  // the same keys in the same order
    EXPECT_EQ(claim_key(records, "A", "k", "f2", T0 + 1).status, KeyStatus::other_request);
    // Keys belong to their device.
    EXPECT_EQ(claim_key(records, "B", "k", "f2", T0 + 1).status, KeyStatus::new_request);
    // A released claim records nothing: the request may be sent again.
    release_key(records, "B", "k");
    EXPECT_EQ(claim_key(records, "B", "k", "f2", T0 + 2).status, KeyStatus::new_request);
    // Expired, the key is new again.
    release_key(records, "B", "k");
    EXPECT_EQ(claim_key(records, "A", "k", "f2", T0 + 7 * DAY_MS).status, KeyStatus::new_request);
}

TEST_F(IdempotencyRecordsTest, AnIntentWithoutAnAnswerIsFoundAfterARestart) {
    const Intent intent{.day_folder = "photos/P/2026-12-16_A", .photo_sha256 = "c0ffee", .at_ms = T0};
    {
        IdempotencyRecords records(path, 7 * DAY_MS);
        ASSERT_EQ(claim_key(records, "A", "k", "f1", T0).status, KeyStatus::new_request);
        PendingCommit pending = queue_intent(records, "A", "k", "f1", intent);
        wait_durable(pending);
        // Still held by the request that recorded it.
        EXPECT_EQ(claim_key(records, "A", "k", "f1", T0).status, KeyStatus::in_progress);
    }
    IdempotencyRecords records(path, 7 * DAY_MS);
    EXPECT_EQ(claim_key(records, "A", "k", "f2", T0 + 1).status, KeyStatus::other_request);
    const KeyLookup found = claim_key(records, "A", "k", "f1", T0 + 1);
    ASSERT_EQ(found.status, KeyStatus::unfinished);
    EXPECT_EQ(found.intent.day_folder, intent.day_folder);
    EXPECT_EQ(found.intent.photo_sha256, intent.photo_sha256);
    EXPECT_EQ(found.intent.at_ms, T0);
    // The retry that found it holds the key now, and completes it.
    EXPECT_EQ(claim_key(records, "A", "k", "f1", T0 + 1).status, KeyStatus::in_progress);
    keep_answer(records, "A", "k", "f1", answer, T0 + 2);
    EXPECT_EQ(claim_key(records, "A", "k", "f1", T0 + 3).answer.dump(), answer.dump());
}

TEST_F(IdempotencyRecordsTest, AnIntentIsFlushedBeforeItReturnsAndAnAnswerIsSeenAtOnce) {
    const SyncCountingVfs vfs;
    auto records = std::make_unique<IdempotencyRecords>(path, 7 * DAY_MS);
    ASSERT_EQ(claim_key(*records, "A", "k", "f1", T0).status, KeyStatus::new_request);
    const int before_intent = SyncCountingVfs::log_syncs;
    PendingCommit intent = queue_intent(*records, "A", "k", "f1", {"photos/P/d", "c0ffee", T0});
    wait_durable(intent);
    EXPECT_GT(SyncCountingVfs::log_syncs, before_intent);
    // Another connection, as another process after a crash, finds the intent once it returns.
    IdempotencyRecords other(path, 7 * DAY_MS);
    EXPECT_EQ(claim_key(other, "A", "k", "f1", T0).status, KeyStatus::unfinished);
    release_key(other, "A", "k");
    // The answer is replayed from the moment it is kept, and reaches the file by the time
    // the records close.
    keep_answer(*records, "A", "k", "f1", answer, T0);
    EXPECT_EQ(claim_key(*records, "A", "k", "f1", T0).status, KeyStatus::replay);
    EXPECT_EQ(claim_key(*records, "A", "k", "f2", T0).status, KeyStatus::other_request);
    records.reset();
    EXPECT_EQ(claim_key(other, "A", "k", "f1", T0).status, KeyStatus::replay);
}

TEST_F(IdempotencyRecordsTest, ConcurrentRequestsShareFlushes) {
    // Each flush takes a while, as on a real disk: intents queued meanwhile are flushed
    // together by the next commit instead of each waiting for its own.
    const SyncCountingVfs vfs(std::chrono::milliseconds(30));
    IdempotencyRecords records(path, 7 * DAY_MS);
    constexpr int REQUESTS = 12;
    for (int i = 0; i < REQUESTS; ++i)
        ASSERT_EQ(claim_key(records, "A", numbered("k", i), "f1", T0).status, KeyStatus::new_request);
    const int before = SyncCountingVfs::log_syncs;
    std::vector<std::thread> requests;
    for (int i = 0; i < REQUESTS; ++i)
        requests.emplace_back([&, i] {
            PendingCommit intent = queue_intent(records, "A", numbered("k", i), "f1", {"photos/P/d", "c0ffee", T0});
            wait_durable(intent);
        });
    for (auto& request : requests) request.join();
    EXPECT_LT(SyncCountingVfs::log_syncs - before, REQUESTS / 2);
    IdempotencyRecords reopened(path, 7 * DAY_MS);
    for (int i = 0; i < REQUESTS; ++i)
        EXPECT_EQ(claim_key(reopened, "A", numbered("k", i), "f1", T0 + 1).status, KeyStatus::unfinished) << i;
}

TEST_F(IdempotencyRecordsTest, TheDefaultRetentionStillReplaysADayOldRecord) {
    EXPECT_EQ(retention_ms(1), DAY_MS);
    IdempotencyRecords records(path, retention_ms(Settings{}.IDEMPOTENCY_DAYS));
    answered(records, "k", T0 - DAY_MS);
    EXPECT_EQ(claim_key(records, "A", "k", "f1", T0).status, KeyStatus::replay);
}

TEST_F(IdempotencyRecordsTest, ExpiredRecordsAreDeletedAFewAtATime) {
    IdempotencyRecords records(path, DAY_MS);
    for (int i = 0; i < 20; ++i) answered(records, numbered("old", i), T0);
    // Expired a day later, and no longer replayed before they are deleted.
    EXPECT_EQ(claim_key(records, "A", "old0", "f1", T0 + DAY_MS).status, KeyStatus::new_request);
    release_key(records, "A", "old0");
    // Each new record's commit deletes a bounded number of the expired ones.
    std::int64_t left = records_in(path);
    ASSERT_EQ(left, 20);
    for (int i = 0; left > i; ++i) {
        ASSERT_LT(i, 20) << "expired records are never deleted";
        answered(records, numbered("new", i), T0 + DAY_MS + i);
        const std::int64_t now_left = records_in(path);
        EXPECT_GE(now_left, left + 1 - 8) << "one commit deleted too many at once";
        left = now_left;
    }
    EXPECT_EQ(claim_key(records, "A", "new0", "f1", T0 + DAY_MS + 40).status, KeyStatus::replay);
}

TEST_F(IdempotencyRecordsTest, ALinesFileOfEarlierVersionsIsImportedOnceAndRemoved) {
    const fs::path lines = dir.path / "idempotency.jsonl";
    const auto line = [](const std::string& key, std::int64_t at, const std::string& saved_as) {
        return "{\"device_id\":\"A\",\"key\":\"" + key + "\",\"fingerprint\":\"f1\",\"at_ms\":" + std::to_string(at) +
               ",\"answer\":{\"status\":\"ok\",\"saved_as\":\"" + saved_as + "\"}}\n";
    };
    write_file(lines, line("live", T0 - DAY_MS, "first") + line("old", T0 - 8 * DAY_MS, "x") + "{\"device_id\":\n" +
                          line("live", T0 - 1, "second") + line("torn", T0, "y").substr(0, 30));
    IdempotencyRecords records(path, 7 * DAY_MS);
    EXPECT_EQ(import_jsonl_records(records, T0), 2u);
    EXPECT_FALSE(fs::exists(lines));
    EXPECT_EQ(import_jsonl_records(records, T0), 0u);

    // The later answer of a key is the one kept, in the order it was written.
    const KeyLookup live = claim_key(records, "A", "live", "f1", T0);
    ASSERT_EQ(live.status, KeyStatus::replay);
    EXPECT_EQ(live.answer.dump(), R"({"status":"ok","saved_as":"second"})");
    EXPECT_EQ(claim_key(records, "A", "old", "f1", T0).status, KeyStatus::new_request);
    EXPECT_EQ(claim_key(records, "A", "torn", "f1", T0).status, KeyStatus::new_request);
    EXPECT_EQ(records_in(path), 1);
}

// The writer thread waiting on the database (another process holds its write lock, as a hung
// disk would hold its writes) is seen as stuck once a no-op has waited past the bound, and as
// responsive again once the no-op is through; the probe itself never waits.
TEST_F(IdempotencyRecordsTest, AWriterThatCannotWriteIsSeenAsStuckWithoutWaitingForIt) {
    using namespace std::chrono_literals;
    IdempotencyRecords records(path, DAY_MS);
    wait_for_commits(records);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_TRUE(writer_responsive(records, 200ms));  // queues the no-op
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer_responsive(records, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    wait_for_commits(records);
    EXPECT_TRUE(writer_responsive(records, 200ms));
    std::this_thread::sleep_for(300ms);
    wait_for_commits(records);
    EXPECT_TRUE(writer_responsive(records, 200ms));
}

}  // namespace
}  // namespace mirrovane::testing
