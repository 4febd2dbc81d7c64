#include "registry/idempotency.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

constexpr std::int64_t DAY_MS = 24 * 60 * 60 * 1000;
constexpr std::int64_t T0 = 1'800'000'000'000;

struct IdempotencyRecordsTest : ::testing::Test {
    TempDir dir;
    fs::path path = dir.path / "idempotency.jsonl";
    const nlohmann::ordered_json answer = {{"status", "ok"}, {"saved_as", "p/x.jpg"}, {"sha256", "ab"}};

    // Claims the key as a new request and keeps the answer.
    void answered(IdempotencyRecords& records, const std::string& key, std::int64_t now) {
        ASSERT_EQ(claim_key(records, "A", key, "f1", now).status, KeyStatus::new_request);
        keep_answer(records, "A", key, "f1", answer, now);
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

TEST_F(IdempotencyRecordsTest, ARestartFindsTheRecordsAndSkipsATornLastLine) {
    {
        IdempotencyRecords records(path, 7 * DAY_MS);
        answered(records, "k1", T0);
        answered(records, "k2", T0);
    }
    // A crash while appending leaves the last line cut short.
    std::string text = read_file(path);
    ASSERT_EQ(count_of(text, "\n"), 2u);
    write_file(path, text + text.substr(0, text.find('\n') / 2));
    {
        IdempotencyRecords records(path, 7 * DAY_MS);
        EXPECT_EQ(claim_key(records, "A", "k1", "f1", T0 + 1).status, KeyStatus::replay);
        EXPECT_EQ(claim_key(records, "A", "k2", "f1", T0 + 1).status, KeyStatus::replay);
        answered(records, "k3", T0 + 1);
    }
    // The record written after the torn line stands on its own line.
    IdempotencyRecords records(path, 7 * DAY_MS);
    EXPECT_EQ(claim_key(records, "A", "k3", "f1", T0 + 2).answer.dump(), answer.dump());
}

TEST_F(IdempotencyRecordsTest, ExpiredRecordsAreDroppedAndTheFileCompacted) {
    IdempotencyRecords records(path, DAY_MS);
    for (int i = 0; i < 10; ++i) answered(records, "old" + std::to_string(i), T0);
    // A day later every old record has expired: the file shrinks to the live ones as new ones
    // are written, instead of growing for ever.
    std::size_t most_lines = 0;
    for (int i = 0; i < 30; ++i) {
        answered(records, "new" + std::to_string(i), T0 + DAY_MS + i);
        most_lines = std::max(most_lines, count_of(read_file(path), "\n"));
    }
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("\"old"), std::string::npos);
    EXPECT_LE(most_lines, 2u * 30 + 1);
    EXPECT_LE(count_of(text, "\n"), 2u * 30 + 1);
    EXPECT_EQ(claim_key(records, "A", "new0", "f1", T0 + DAY_MS + 40).status, KeyStatus::replay);
    IdempotencyRecords reread(path, DAY_MS);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(claim_key(reread, "A", "new" + std::to_string(i), "f1", T0 + DAY_MS + 40).status, KeyStatus::replay) << i;
    // No temporary of the rewrite is left beside the file.
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename(), "idempotency.jsonl");
}

}  // namespace
}  // namespace mirrovane::testing
