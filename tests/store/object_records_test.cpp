#include "store/object_records.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "support/s3_gateway.hpp"

namespace mirrovane::testing {
namespace {

using nlohmann::ordered_json;

constexpr std::int64_t KEEP_MS = 24 * 60 * 60 * 1000;
// Past any lease a request holds on its intent, well within how long records are kept.
constexpr std::int64_t LEASE_OVER_MS = KEEP_MS / 2;

const Intent INTENT{"site/2026-12-16_Cam", std::string(64, 'a'), 1765800000000, "site/2026-12-16_Cam/photo_1765800000000.jpg"};

ordered_json answer_of(const std::string& saved_as) { return {{"status", "ok"}, {"saved_as", saved_as}}; }

enum class Action { claim, intent, answer, release };

struct Step {
    const char* what;
    int server;  // which of the servers, each a process of its own to the others
    Action action;
    KeyStatus status = KeyStatus::new_request;  // what a claim finds
    const char* fingerprint = "fp-1";
    std::int64_t later_ms = 0;  // how far ahead of now the claim's clock is
    bool taken = false;         // the write finds the key taken by another request
};

class ObjectRecordsTest : public GatewayTest {
protected:
    ObjectRecordsTest() : GatewayTest("object-records-test") {}

    void SetUp() override {
        GatewayTest::SetUp();
        if (IsSkipped()) return;
        for (auto& server : servers) server = std::make_unique<ObjectRecords>(bucket, KEEP_MS);
    }

    // Runs the steps on one key; each intent and answer names its server in the answer, so
    // that a replay shows whose answer it is.
    void run(const std::vector<Step>& steps, const std::string& key = "key-1") {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            ObjectRecords& records = *servers[step.server];
            const std::string saved_as = "photo of server " + std::to_string(step.server);
            switch (step.action) {
            case Action::claim: {
                const KeyLookup lookup = claim_key(records, "device", key, step.fingerprint, now_ms() + step.later_ms);
                EXPECT_EQ(lookup.status, step.status);
                if (lookup.status == KeyStatus::replay) {
                    EXPECT_EQ(lookup.answer, answer_of(last_answer));
                }
                if (lookup.status == KeyStatus::unfinished) {
                    EXPECT_EQ(lookup.intent.day_folder, INTENT.day_folder);
                    EXPECT_EQ(lookup.intent.photo_sha256, INTENT.photo_sha256);
                    EXPECT_EQ(lookup.intent.at_ms, INTENT.at_ms);
                    EXPECT_EQ(lookup.intent.photo_key, INTENT.photo_key);
                }
                break;
            }
            case Action::intent:
                if (step.taken) {
                    EXPECT_THROW(keep_intent(records, "device", key, step.fingerprint, INTENT), KeyTaken);
                } else {
                    keep_intent(records, "device", key, step.fingerprint, INTENT);
                }
                break;
            case Action::answer:
                if (step.taken) {
                    EXPECT_THROW(keep_answer(records, "device", key, step.fingerprint, answer_of(saved_as), now_ms()),
                                 KeyTaken);
                } else {
                    keep_answer(records, "device", key, step.fingerprint, answer_of(saved_as), now_ms());
                    last_answer = saved_as;
                }
                break;
            case Action::release: release_key(records, "device", key); break;
            }
        }
    }

    std::unique_ptr<ObjectRecords> servers[2];
    std::string last_answer;
};

using enum Action;
using enum KeyStatus;

TEST_F(ObjectRecordsTest, AKeyGoesFromClaimToIntentToAnswerOnEveryServer) {
    run({
        {"first claim", 0, claim, new_request},
        {"again, while this process holds it", 0, claim, in_progress},
        // Nothing is recorded by a claim: between servers the first write decides.
        {"another server, nothing recorded yet", 1, claim, new_request},
        {"the other server lets go", 1, release},
        {"intent", 0, intent},
        {"the intent again, for the next name", 0, intent},
        {"another server, within the lease", 1, claim, in_progress},
        {"another server, another request", 1, claim, other_request, "fp-2"},
        {"another server, after the lease", 1, claim, unfinished, "fp-1", LEASE_OVER_MS},
        {"the other server lets go, nothing written", 1, release},
        {"answer", 0, answer},
        {"replayed here", 0, claim, replay},
        {"replayed on another server", 1, claim, replay},
        {"another request there", 1, claim, other_request, "fp-2"},
        {"still replayed shortly before it expires", 1, claim, replay, "fp-1", KEEP_MS - 60'000},
        {"expired: as if absent", 1, claim, new_request, "fp-2", KEEP_MS},
        {"the expired record is taken over", 1, intent, new_request, "fp-2"},
        {"an answer for the new request", 1, answer, new_request, "fp-2"},
        {"which is replayed", 0, claim, replay, "fp-2"},
    });
}

TEST_F(ObjectRecordsTest, ARequestThatEndedWithoutAnAnswerIsUnfinishedForItsRetry) {
    run({
        {"claim", 0, claim, new_request},
        {"intent", 0, intent},
        {"the request fails and lets go", 0, release},
        // This server knows that nobody is storing the photo any more; another cannot.
        {"another server, within the lease", 1, claim, in_progress},
        {"a retry here, at once", 0, claim, unfinished},
        {"the retry found the photo stored", 0, answer},
        {"replayed", 1, claim, replay},
    });
}

// A server that restarts after a crash goes on at once with the intents its earlier run left;
// only another server's wait for their lease, as does one written by an earlier run after
// this run began (a process still stopping as the new one took over).
TEST_F(ObjectRecordsTest, ARestartedServerGoesOnAtOnceWithTheIntentsOfItsEarlierRun) {
    auto crashed = std::make_unique<ObjectRecords>(bucket, KEEP_MS, "host-a:5001");
    ASSERT_EQ(claim_key(*crashed, "device", "k-1", "fp-1", now_ms()).status, new_request);
    keep_intent(*crashed, "device", "k-1", "fp-1", INTENT);
    crashed.reset();  // no release: the process died

    ObjectRecords restarted(bucket, KEEP_MS, "host-a:5001");
    ObjectRecords other_port(bucket, KEEP_MS, "host-a:5002");
    EXPECT_EQ(claim_key(other_port, "device", "k-1", "fp-1", now_ms()).status, in_progress);
    const KeyLookup lookup = claim_key(restarted, "device", "k-1", "fp-1", now_ms());
    EXPECT_EQ(lookup.status, unfinished);
    EXPECT_EQ(lookup.intent.photo_key, INTENT.photo_key);
    release_key(restarted, "device", "k-1");

    ObjectRecords still_stopping(bucket, KEEP_MS, "host-a:5001");
    ASSERT_EQ(claim_key(still_stopping, "device", "k-2", "fp-1", now_ms()).status, new_request);
    keep_intent(still_stopping, "device", "k-2", "fp-1", INTENT);
    EXPECT_EQ(claim_key(restarted, "device", "k-2", "fp-1", now_ms()).status, in_progress);
}

// An answer the store would not take leaves the intent, and the request has ended: its retry
// on the same server goes on at once, not after the lease.
TEST_F(ObjectRecordsTest, ARetryAfterAnAnswerThatWasNotKeptGoesOnAtOnceOnTheSameServer) {
    ObjectRecords& server = *servers[0];
    ASSERT_EQ(claim_key(server, "device", "k-1", "fp-1", now_ms()).status, new_request);
    keep_intent(server, "device", "k-1", "fp-1", INTENT);
    // The store's requests fail at once meanwhile, as they do when it is away.
    abort_store_requests(true);
    EXPECT_THROW(keep_answer(server, "device", "k-1", "fp-1", answer_of("lost"), now_ms()), StoreUnavailable);
    abort_store_requests(false);
    EXPECT_EQ(claim_key(*servers[1], "device", "k-1", "fp-1", now_ms()).status, in_progress);
    EXPECT_EQ(claim_key(server, "device", "k-1", "fp-1", now_ms()).status, unfinished);
}

TEST_F(ObjectRecordsTest, ARequestWhoseLeaseRanOutLosesTheKeyToItsRetry) {
    run({
        {"claim", 0, claim, new_request},
        {"intent", 0, intent},
        {"a retry on another server, after the lease", 1, claim, unfinished, "fp-1", LEASE_OVER_MS},
        {"the retry takes the key over", 1, intent},
        {"the first request's answer comes too late", 0, answer, new_request, "fp-1", 0, true},
        {"the first request's server now sees the retry at work", 0, claim, in_progress},
        {"the retry's answer", 1, answer},
        {"replayed", 0, claim, replay},
    });
}

// Another server cannot tell a request still storing its photo from one whose server died:
// only the intent's age tells them apart, and a retry must neither store the photo beside a
// live request nor wait on a dead one for longer than the lease.
TEST_F(ObjectRecordsTest, AnotherServerWaitsOutTheLeaseOfAnIntentThenTakesItOver) {
    constexpr std::int64_t MINUTE_MS = 60'000;
    run({
        {"claim", 0, claim, new_request},
        {"intent", 0, intent},
        {"another server, a minute later", 1, claim, in_progress, "fp-1", MINUTE_MS},
        {"another server, just before the lease ends", 1, claim, in_progress, "fp-1", 2 * MINUTE_MS - 10'000},
        {"another server, just after the lease", 1, claim, unfinished, "fp-1", 2 * MINUTE_MS + 10'000},
        {"which takes the key over", 1, intent},
        {"the first request's answer comes too late", 0, answer, new_request, "fp-1", 0, true},
    });
}

TEST_F(ObjectRecordsTest, OfServersRacingForOneKeyExactlyOneKeepsItsIntent) {
    constexpr int RACERS = 4;
    std::unique_ptr<ObjectRecords> racers[RACERS];
    for (auto& racer : racers) racer = std::make_unique<ObjectRecords>(bucket, KEEP_MS);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string key = "race-" + std::to_string(round);
        for (auto& racer : racers) ASSERT_EQ(claim_key(*racer, "device", key, "fp", now_ms()).status, new_request);
        std::atomic<int> ready = 0, kept = 0, taken = 0;
        std::vector<std::thread> threads;
        for (auto& racer : racers) {
            threads.emplace_back([&, records = racer.get()] {
                ++ready;
                while (ready < RACERS) std::this_thread::yield();
                try {
                    keep_intent(*records, "device", key, "fp", INTENT);
                    keep_answer(*records, "device", key, "fp", answer_of("the winner"), now_ms());
                    ++kept;
                } catch (const KeyTaken&) {
                    release_key(*records, "device", key);
                    ++taken;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(kept, 1);
        EXPECT_EQ(taken, RACERS - 1);
        for (auto& racer : racers) EXPECT_EQ(claim_key(*racer, "device", key, "fp", now_ms()).status, replay);
    }
}

TEST_F(ObjectRecordsTest, KeysOfAnyBytesAreKeptApartAsReadableRecords) {
    const std::pair<std::string, std::string> ids[] = {
        {"ab", "c"}, {"a", "bc"}, {"a", "b/../c"}, {"a", "k\r\nx"}, {"d\xFF", "%2F"}, {"", "k"},
    };
    ObjectRecords& records = *servers[0];
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        const auto& [device, key] = ids[i];
        ASSERT_EQ(claim_key(records, device, key, "fp", now_ms()).status, new_request);
        keep_intent(records, device, key, "fp", INTENT);
        keep_answer(records, device, key, "fp", answer_of(std::to_string(i)), now_ms());
    }
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        const auto& [device, key] = ids[i];
        SCOPED_TRACE(i);
        const KeyLookup lookup = claim_key(*servers[1], device, key, "fp", now_ms());
        EXPECT_EQ(lookup.status, replay);
        EXPECT_EQ(lookup.answer, answer_of(std::to_string(i)));
    }

    // Each is one JSON object under .idempotency/, where a lifecycle rule finds it, named by
    // the SHA-256 of the pair framed by its parts' lengths.
    const std::string framed = "2:ab1:c";
    const S3Answer got = get_object(bucket.endpoint, bucket.name,
                                    prefix + ".idempotency/" + to_hex(hash_of(HashAlgorithm::sha256, framed)));
    ASSERT_EQ(got.status, 200);
    const ordered_json record = ordered_json::parse(got.body);
    EXPECT_EQ(record.at("fingerprint"), "fp");
    EXPECT_EQ(record.at("intent").at("photo_key"), INTENT.photo_key);
    EXPECT_EQ(record.at("answer"), answer_of("0"));
    EXPECT_TRUE(record.at("answered_ms").is_number_integer());

    // Bytes that are no record, such as a damaged object, are taken over as if absent.
    ASSERT_EQ(put_object(bucket.endpoint, bucket.name, object_key(bucket, ".idempotency/" + to_hex(hash_of(
                                                                              HashAlgorithm::sha256, framed))),
                         "{\"fingerprint\": 1")
                  .status,
              200);
    ASSERT_EQ(claim_key(records, "ab", "c", "fp-2", now_ms()).status, new_request);
    keep_intent(records, "ab", "c", "fp-2", INTENT);
}

TEST_F(ObjectRecordsTest, AStoreThatIsAwayOrRefusesIsUnavailableAndNoneHoldsTheKey) {
    for (const FailingStore& store : failing_stores(bucket)) {
        SCOPED_TRACE(store.name);
        ObjectRecords records(store.bucket, KEEP_MS);
        // Twice: a failed claim holds nothing, so the second is not in_progress.
        for (int attempt = 0; attempt < 2; ++attempt)
            expect_store_failure(store, [&] { claim_key(records, "device", "key", "fp", now_ms()); });
    }
}

}  // namespace
}  // namespace mirrovane::testing
