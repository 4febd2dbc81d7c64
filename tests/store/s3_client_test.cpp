/*
 * Puts the S3 client through its calls, against a running gateway for what a store answers, and
 * against a silent listener or a closed port for what the client must settle by itself. The
 * gateway tests write objects below their fixture's key prefix and read them back, so that a
 * claimed success or refusal is checked against what was really stored. Status 0 with an error
 * code marks a request that ended on the client's side. Copies that may hang run on a second
 * thread, since the call blocks until the copy is over. The abort switch names no request, so a
 * test that sets it waits for its copy to end and then clears it.
 */
#include "store/s3_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "support/files.hpp"
#include "support/s3_gateway.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

using std::chrono::steady_clock;

std::string sha256_hex_of(std::string_view bytes) { return to_hex(hash_of(HashAlgorithm::sha256, bytes)); }

// The gateway's clock is this machine's and it writes milliseconds, so a time it gives lies
// between two readings taken around the request; the slack allows for a coarsely read clock.
constexpr std::int64_t CLOCK_SLACK_MS = 20;

// Reads the wall clock, not the steady one, because the result is compared with the modification
// times the gateway writes into a listing.
std::int64_t system_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Tests against a running gateway, each in its own key prefix, so that they may run at once.
class S3Client : public GatewayTest {
protected:
    S3Client() : GatewayTest("s3-client-test") {}

    // copy_object_through on a thread of its own: a side left waiting for the other would hang
    // the whole run, so past `limit` the store's requests are aborted and the test fails.
    S3Answer copy_within(std::chrono::seconds limit, const S3Endpoint& endpoint, std::string_view from_key,
                         std::uint64_t size, std::string_view to_key, std::string_view sha256_hex,
                         const PutCondition& condition = {}, const ObjectMetadata& metadata = {}) {
        // The launch policy matters: a deferred task would not start until get(), and wait_for
        // would never report it ready. Capturing by reference is sound because both paths below
        // wait for the thread before the parameters go out of scope.
        auto copy = std::async(std::launch::async, [&] {
            return copy_object_through(endpoint, gateway.bucket, from_key, size, to_key, sha256_hex, condition,
                                       metadata);
        });
        // Ready also covers a copy that ended by throwing, so a quick exception does not count as
        // a hang.
        if (copy.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the copy did not end within " << limit.count() << " s";
            // The order counts: abort, wait for the copy to end, then lift the abort. Lifted
            // before the wait, it could be missed by the copy; left set, it would reach into the
            // requests that follow.
            abort_store_requests();
            copy.wait();
            abort_store_requests(false);
        }
        // Rethrows here whatever the copy threw on its own thread, which is what lets a caller
        // wrap this helper in EXPECT_THROW.
        return copy.get();
    }
};

TEST_F(S3Client, StoresReadsAndDeletesAnObjectUnderAKeyThatNeedsEscaping) {
    const auto& [endpoint, bucket] = gateway;
    // The space, the plus sign and the non-ASCII letter must each be escaped the same way in the
    // URL and in the signature, while the slashes stay as separators. One mismatch and the gateway
    // would refuse the signature or store another key.
    const std::string key = prefix + "Site 4/2026-12-15_Cam+2 Süd/photo_1765791012345.JPG";
    const std::string bytes = random_bytes(100 << 10);

    const S3Answer put = put_object(endpoint, bucket, key, bytes, {.if_absent = true});
    ASSERT_EQ(put.status, 200) << put.error_code << " " << put.message;
    // The gateway's ETag of a single PUT is the body's MD5 in hex.
    EXPECT_EQ(put.etag.size(), 32u) << put.etag;

    const S3Answer got = get_object(endpoint, bucket, key);
    ASSERT_EQ(got.status, 200) << got.error_code;
    EXPECT_TRUE(got.body == bytes);
    EXPECT_EQ(got.etag, put.etag);

    // The fourth argument makes the GET conditional: the ETag the caller already holds brings 304
    // without a body, and any other brings the object again with 200.
    const S3Answer unchanged = get_object(endpoint, bucket, key, put.etag);
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_TRUE(unchanged.body.empty());
    const S3Answer changed = get_object(endpoint, bucket, key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(changed.status, 200);

    EXPECT_EQ(delete_object(endpoint, bucket, key).status, 204);
    const S3Answer gone = get_object(endpoint, bucket, key);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.error_code, "NoSuchKey");
}

TEST_F(S3Client, IfNoneMatchRefusesAKeyThatIsTaken) {
    const auto& [endpoint, bucket] = gateway;
    const std::string key = prefix + "taken";
    ASSERT_EQ(put_object(endpoint, bucket, key, "first", {.if_absent = true}).status, 200);

    const S3Answer second = put_object(endpoint, bucket, key, "second", {.if_absent = true});
    EXPECT_EQ(second.status, 412);
    EXPECT_EQ(second.error_code, "PreconditionFailed");
    // The status alone would not show that the refused write left the object as it was, so the
    // content is read back.
    EXPECT_EQ(get_object(endpoint, bucket, key).body, "first");
    // Without the condition the same write replaces it: the 412 came from the condition.
    EXPECT_EQ(put_object(endpoint, bucket, key, "third").status, 200);
    EXPECT_EQ(get_object(endpoint, bucket, key).body, "third");
}

// The condition must be checked and the object stored in one step at the gateway. Were they two
// steps, several writers could each find the key free and each get a 200.
TEST_F(S3Client, OfEightRacingWritersOfOneKeyExactlyOneWins) {
    const auto& [endpoint, bucket] = gateway;
    constexpr int WRITERS = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round needs a fresh key, since if_absent would refuse every writer on a key the
        // round before had filled.
        const std::string key = prefix + "race-" + std::to_string(round);
        // Sized before the threads start, so that each writer fills its own element and nothing is
        // reallocated: no lock is needed.
        std::vector<S3Answer> answers(WRITERS);
        std::atomic<int> ready = 0;
        std::vector<std::thread> writers;
        for (int i = 0; i < WRITERS; ++i) {
            writers.emplace_back([&, i] {
                // A starting gate: each thread counts itself in and spins until the count is 8, so
                // that the PUTs go out close together instead of in the order the threads were
                // created.
                ++ready;
                while (ready < WRITERS) std::this_thread::yield();
                answers[i] = put_object(endpoint, bucket, key, "writer " + std::to_string(i), {.if_absent = true});
            });
        }
        // The answers may be read only after the joins, which also make the threads' writes
        // visible here.
        for (auto& writer : writers) writer.join();

        // -1 stands for no winner yet. A second 200 finds it already changed and fails with both
        // writers' numbers.
        int winner = -1;
        for (int i = 0; i < WRITERS; ++i) {
            if (answers[i].status == 200) {
                EXPECT_EQ(winner, -1) << "writers " << winner << " and " << i << " both stored";
                winner = i;
            } else {
                EXPECT_EQ(answers[i].status, 412) << answers[i].error_code << " " << answers[i].message;
            }
        }
        ASSERT_NE(winner, -1);
        // The stored text names its writer, so this ties the one 200 to the bytes that were kept:
        // a loser that was told 412 but stored all the same would show here.
        EXPECT_EQ(get_object(endpoint, bucket, key).body, "writer " + std::to_string(winner));
    }
}

// Compare and swap on an ETag: read a version, write back on condition that it is still current.
// Here \"[1]\" becomes \"[1,2]\", and the write that still holds the ETag of \"[1]\" must not
// overwrite it.
TEST_F(S3Client, IfMatchReplacesOnlyTheVersionItWasGiven) {
    const auto& [endpoint, bucket] = gateway;
    const std::string key = prefix + "users.json";
    const S3Answer first = put_object(endpoint, bucket, key, "[1]", {.if_absent = true});
    ASSERT_EQ(first.status, 200);

    const S3Answer second = put_object(endpoint, bucket, key, "[1,2]", {.if_match = first.etag});
    ASSERT_EQ(second.status, 200) << second.error_code;
    // The ETag has to change with the content, or the stale write below would pass as current.
    EXPECT_NE(second.etag, first.etag);
    // A writer that read the first version loses its swap and must read again.
    const S3Answer stale = put_object(endpoint, bucket, key, "[1,3]", {.if_match = first.etag});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(get_object(endpoint, bucket, key).body, "[1,2]");
    // If-Match on a key that does not exist is no way to create it (this gateway says 412).
    const long absent = put_object(endpoint, bucket, prefix + "absent", "x", {.if_match = first.etag}).status;
    // Either refusal will do, since stores differ here. What counts is the next check, that no
    // object came into being.
    EXPECT_TRUE(absent == 412 || absent == 404) << absent;
    EXPECT_EQ(get_object(endpoint, bucket, prefix + "absent").status, 404);
}

TEST_F(S3Client, SendsAFileWholeAndTheGatewayChecksItsHash) {
    const auto& [endpoint, bucket] = gateway;
    TempDir dir;
    const auto file = dir.path / "photo.jpg";
    // Above 1 MiB, where libcurl asks for 100 Continue before the body.
    const std::string bytes = random_bytes((4 << 20) + 123);
    write_file(file, bytes);
    // The hash is handed over beside the file, so a caller can pass one that does not fit, as the
    // second PUT below does.
    const std::string sha256 = to_hex(hash_of(HashAlgorithm::sha256, bytes));

    const S3Answer put = put_object_file(endpoint, bucket, prefix + "file", file, sha256, {.if_absent = true});
    ASSERT_EQ(put.status, 200) << put.error_code << " " << put.message;
    EXPECT_TRUE(get_object(endpoint, bucket, prefix + "file").body == bytes);

    // A hash that does not fit the bytes: nothing is stored.
    const std::string wrong = to_hex(hash_of(HashAlgorithm::sha256, "other bytes"));
    // Sent without if_absent and to a fresh key, so the refusal can come from the hash and not
    // from a condition.
    const S3Answer refused = put_object_file(endpoint, bucket, prefix + "wrong", file, wrong);
    // Integer division keeps the class of the status: 400 and 403 both give 4, while 200 gives 2
    // and a failure on this side, status 0, gives 0.
    EXPECT_EQ(refused.status / 100, 4) << refused.status;
    EXPECT_EQ(get_object(endpoint, bucket, prefix + "wrong").status, 404);

    // A file that cannot be read is an exception, not an answer with status 0: the fault lies with
    // the caller's file and not with the store.
    EXPECT_THROW(put_object_file(endpoint, bucket, prefix + "none", dir.path / "missing.jpg", sha256),
                 std::runtime_error);
}

TEST_F(S3Client, HeadReturnsTheMetadataAFileWasStoredWith) {
    const auto& [endpoint, bucket] = gateway;
    TempDir dir;
    const auto file = dir.path / "photo.jpg";
    write_file(file, "bytes");
    const std::string sha256 = to_hex(hash_of(HashAlgorithm::sha256, "bytes"));
    const S3Answer put = put_object_file(endpoint, bucket, prefix + "with-metadata", file, sha256, {.if_absent = true},
                                         {{"sha256", sha256}, {"taken-by", "Cam-2"}});
    ASSERT_EQ(put.status, 200) << put.error_code << " " << put.message;

    const S3Answer head = head_object(endpoint, bucket, prefix + "with-metadata");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.etag, put.etag);
    EXPECT_TRUE(head.body.empty());
    // The order in which the headers come back is not promised, so a copy is sorted before the
    // comparison. By name, \"sha256\" comes before \"taken-by\".
    auto metadata = head.metadata;
    std::sort(metadata.begin(), metadata.end());
    EXPECT_EQ(metadata, (ObjectMetadata{{"sha256", sha256}, {"taken-by", "Cam-2"}}));

    const S3Answer missing = head_object(endpoint, bucket, prefix + "no-such-object");
    // A reply to HEAD has no body, and S3 puts its error code in the body, so the status is what
    // can be checked here.
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.metadata.empty());
}

TEST_F(S3Client, WrongKeysAndAMissingBucketAreRefused) {
    const auto& [endpoint, bucket] = gateway;
    EXPECT_EQ(head_bucket(endpoint, bucket).status, 200);

    // Changed copies, so that the fixture's endpoint stays valid for the checks after the loop.
    // The table below holds references to them, so they must outlive it.
    S3Endpoint wrong_secret = endpoint;
    wrong_secret.secret_access_key += "x";
    S3Endpoint unknown_key = endpoint;
    unknown_key.access_key_id = "NOSUCHACCESSKEY00000";
    const struct {
        const char* name;
        const S3Endpoint& endpoint;
        const char* error_code;
    } cases[] = {
        {"wrong secret", wrong_secret, "SignatureDoesNotMatch"},
        {"unknown key", unknown_key, "InvalidAccessKeyId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // HEAD shows the 403 without saying why. The PUT that follows has an error body and so
        // tells a bad signature from an unknown key.
        EXPECT_EQ(head_bucket(c.endpoint, bucket).status, 403);
        const S3Answer put = put_object(c.endpoint, bucket, prefix + "refused", "x");
        EXPECT_EQ(put.status, 403);
        EXPECT_EQ(put.error_code, c.error_code);
    }
    // Read with the right keys, as a GET with the wrong ones would be refused whether or not
    // something had been stored.
    EXPECT_EQ(get_object(endpoint, bucket, prefix + "refused").status, 404);

    // The random part keeps the name from meeting a bucket that happens to exist.
    const std::string missing = "mirrovane-no-such-bucket-" + random_hex().substr(0, 8);
    EXPECT_EQ(head_bucket(endpoint, missing).status, 404);
    const S3Answer put = put_object(endpoint, missing, "key", "x");
    EXPECT_EQ(put.status, 404);
    EXPECT_EQ(put.error_code, "NoSuchBucket");
}

// A store that refuses a PUT before reading its body leaves that body on the connection, to be
// read as the start of the next request, unless the body waited for 100 Continue: sent without
// waiting, this gateway answered the GET after a 403 or a 404 with a 400 of its own.
TEST_F(S3Client, ARefusedPutLeavesItsConnectionFitForTheNextRequest) {
    const auto& [endpoint, bucket] = gateway;
    // This object does two jobs: it makes the if_absent PUT fail with 412, and it is what the GET
    // after each refusal must return unharmed.
    ASSERT_EQ(put_object(endpoint, bucket, prefix + "taken", "taken").status, 200);
    S3Endpoint wrong_secret = endpoint;
    wrong_secret.secret_access_key += "x";
    const std::string missing = "mirrovane-no-such-bucket-" + random_hex().substr(0, 8);
    const struct {
        const char* name;
        const S3Endpoint& endpoint;
        std::string bucket;
        long status;
    } cases[] = {
        {"name taken", endpoint, bucket, 412},
        {"wrong secret", wrong_secret, bucket, 403},
        {"no such bucket", endpoint, missing, 404},
    };
    // A short body of 100 bytes and one of 1,048,576, neither of them above the 1 MiB past which
    // libcurl asks for 100 Continue. With three refusals for each size, six refused PUTs are each
    // followed by a GET.
    for (const std::size_t size : {std::size_t(100), std::size_t(1) << 20}) {
        const std::string bytes = random_bytes(size);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            EXPECT_EQ(put_object(c.endpoint, c.bucket, prefix + "taken", bytes, {.if_absent = true}).status, c.status);
            // Kept handles are taken last in, first out: the GET goes over the refused PUT's connection.
            const S3Answer got = get_object(endpoint, bucket, prefix + "taken");
            EXPECT_EQ(got.status, 200) << got.error_code;
            EXPECT_EQ(got.body, "taken");
        }
    }
}

TEST_F(S3Client, ABodyBeyondTheLimitIsRefusedNotKept) {
    const auto& [endpoint, bucket] = gateway;
    ASSERT_EQ(put_object(endpoint, bucket, prefix + "big", random_bytes(100000)).status, 200);
    // The limit is 65,536 bytes and the object has 100,000. The empty fourth argument leaves the
    // GET unconditional, so the limit is what ends it.
    const S3Answer got = get_object(endpoint, bucket, prefix + "big", {}, 65536);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.error_code, "TooLarge");
    // The part that did arrive is dropped too, so a caller cannot take a cut-off body for the
    // object.
    EXPECT_TRUE(got.body.empty());
}

TEST_F(S3Client, AListingInPagesOfTwoNamesEveryKeyOnceWithItsSize) {
    const auto& [endpoint, bucket] = gateway;
    // The slash at the end is part of the prefix and keeps \"pics.jpg\" out. One name has a slash
    // of its own, so keys deeper down must be listed as well.
    const std::string below = prefix + "pics/";
    // "&amp;" stands in a key as it is: the listing's entities are decoded once. The gateway
    // writes control characters as numeric entities ("&#x01;").
    const std::vector<std::string> names = {"a b.jpg", "Tom & Jerry.jpg", "<b>\"q\" 'x'.jpg", "Süd/x+y.jpg",
                                            "&amp;\t\x01.jpg"};
    // Read before the first PUT and again after the last, the two times enclose the modification
    // time of each object in the listing.
    const std::int64_t before = system_ms();
    std::map<std::string, ListedObject> stored;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string key = below + names[i];
        const S3Answer put = put_object(endpoint, bucket, key, random_bytes(100 + i));
        ASSERT_EQ(put.status, 200) << names[i] << " " << put.error_code;
        // The sizes run from 100 to 104, one for each name, so a size attached to the wrong key is
        // noticed.
        stored[key] = {.key = key, .size = 100 + i, .etag = put.etag};
    }
    // Beside the prefix, not below it: "pics" without its slash.
    ASSERT_EQ(put_object(endpoint, bucket, prefix + "pics.jpg", "x").status, 200);
    const std::int64_t after = system_ms();

    std::map<std::string, ListedObject> listed;
    std::string token;
    int pages = 0;
    do {
        // Bounds the loop: a token that kept leading back to the same page would otherwise never
        // let it end.
        ASSERT_LT(++pages, 10) << "the listing does not end";
        // The token is empty for the first page and afterwards the one the page before gave. An
        // empty token in the answer means there are no more pages.
        const ObjectListing page = list_objects(endpoint, bucket, below, token, 2);
        ASSERT_EQ(page.answer.status, 200) << page.answer.error_code << " " << page.answer.message;
        EXPECT_LE(page.objects.size(), 2u);
        for (const ListedObject& object : page.objects) {
            // emplace leaves an existing entry alone and returns false, which is how a key
            // repeated on a later page is caught.
            EXPECT_TRUE(listed.emplace(object.key, object).second) << "listed twice: " << object.key;
        }
        token = page.next_token;
    } while (!token.empty());
    // Five names at two to a page come as 2, 2 and 1.
    EXPECT_EQ(pages, 3);

    ASSERT_EQ(listed.size(), stored.size());
    for (const auto& [key, object] : stored) {
        SCOPED_TRACE(key);
        // Must be an ASSERT placed before the lookups: operator[] would add an empty entry for a
        // missing key and hide that it was never listed.
        ASSERT_EQ(listed.count(key), 1u);
        EXPECT_EQ(listed[key].size, object.size);
        EXPECT_EQ(listed[key].etag, object.etag);
        EXPECT_GE(listed[key].last_modified_ms, before - CLOCK_SLACK_MS);
        EXPECT_LE(listed[key].last_modified_ms, after + CLOCK_SLACK_MS);
    }
}

TEST_F(S3Client, AStreamedGetHandsOverTheBytesInOrderAndStopsWhenTold) {
    const auto& [endpoint, bucket] = gateway;
    const std::string key = prefix + "streamed";
    // Three MiB is far more than one network read brings, so the bytes have to reach the taker in
    // several chunks.
    const std::string bytes = random_bytes(3 << 20);
    const S3Answer put = put_object(endpoint, bucket, key, bytes);
    ASSERT_EQ(put.status, 200);

    // An empty if_match means no condition. Unlike the ETag given to get_object, this one asks for
    // the object only if it is still that version, so another ETag brings 412 and not 200.
    const struct {
        const char* name;
        std::string key;
        std::string if_match;
        long status;
        const char* error_code;
    } cases[] = {
        {"whole", key, "", 200, ""},
        {"its own ETag", key, put.etag, 200, ""},
        {"another ETag", key, "0123456789abcdef0123456789abcdef", 412, "PreconditionFailed"},
        {"missing", prefix + "missing", "", 404, "NoSuchKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string taken;
        int calls = 0;
        const S3Answer got = get_object_streamed(
            endpoint, bucket, c.key,
            [&](std::string_view chunk) {
                taken += chunk;
                ++calls;
                return true;
            },
            c.if_match);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.error_code, c.error_code);
        if (c.status == 200) {
            EXPECT_TRUE(taken == bytes);
            // More than one call shows that the body was passed on as it came and not first
            // gathered whole.
            EXPECT_GT(calls, 1);
            EXPECT_TRUE(got.body.empty());
            EXPECT_EQ(got.etag, put.etag);
        } else {
            // An error's XML is the answer's, never the taker's.
            EXPECT_EQ(calls, 0);
            EXPECT_NE(got.body.find(c.error_code), std::string::npos) << got.body;
        }
    }

    int calls = 0;
    // The taker accepts the first chunk (1 < 2) and refuses the second (2 < 2 is false). A count
    // of exactly 2 shows that it is not called again after refusing.
    const S3Answer stopped = get_object_streamed(endpoint, bucket, key, [&](std::string_view) { return ++calls < 2; });
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.error_code, "Aborted");
    EXPECT_EQ(calls, 2);
    // An exception from the taker reaches the caller with its type kept, and is not turned into an
    // \"Aborted\" answer.
    EXPECT_THROW(get_object_streamed(endpoint, bucket, key,
                                     [](std::string_view) -> bool { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
}

TEST_F(S3Client, ACopyThroughThisProcessIsTheObjectByteForByteWithItsMetadata) {
    const auto& [endpoint, bucket] = gateway;
    // Many times the buffer between the GET and the PUT.
    const std::string bytes = random_bytes((12 << 20) + 7);
    const S3Answer put = put_object(endpoint, bucket, prefix + "original", bytes);
    ASSERT_EQ(put.status, 200);
    const std::string sha256 = sha256_hex_of(bytes);

    const S3Answer copied = copy_within(std::chrono::seconds(60), endpoint, prefix + "original", bytes.size(),
                                        prefix + "copy", sha256, {.if_absent = true}, {{"sha256", sha256}});
    ASSERT_EQ(copied.status, 200) << copied.error_code << " " << copied.message;
    // A single PUT's ETag is its bytes' MD5: the same bytes, the same ETag.
    EXPECT_EQ(copied.etag, put.etag);
    // The limit equals the object's size, 12,582,919 bytes: a body that just fills the limit is
    // still accepted.
    const S3Answer got = get_object(endpoint, bucket, prefix + "copy", {}, bytes.size());
    EXPECT_TRUE(got.body == bytes);
    // The original was stored without metadata, so what is found here came from the argument given
    // to the copy.
    EXPECT_EQ(head_object(endpoint, bucket, prefix + "copy").metadata, (ObjectMetadata{{"sha256", sha256}}));
}

TEST_F(S3Client, ACopyThroughThisProcessStoresNothingButAWholeCopy) {
    const auto& [endpoint, bucket] = gateway;
    const std::string bytes = random_bytes(3 << 20);
    const std::string source = prefix + "source";
    ASSERT_EQ(put_object(endpoint, bucket, source, bytes).status, 200);
    ASSERT_EQ(put_object(endpoint, bucket, prefix + "taken", "taken").status, 200);
    const std::uint64_t size = bytes.size();
    // Each row breaks one thing and names the answer it must bring. Status 0 marks the length
    // mismatches, found on this side; the others carry the gateway's own status and code. The size
    // is what the caller says the source has: with 3,145,728 real bytes, one less, one more and
    // zero must all be refused.
    const struct {
        const char* name;
        std::string from;
        std::uint64_t size;
        std::string to;
        std::string sha256;
        bool if_absent;
        long status;
        const char* error_code;
    } cases[] = {
        {"name taken", source, size, prefix + "taken", sha256_hex_of(bytes), true, 412, "PreconditionFailed"},
        {"wrong hash", source, size, prefix + "wrong-hash", sha256_hex_of("other"), false, 400,
         "XAmzContentSHA256Mismatch"},
        {"source missing", prefix + "missing", size, prefix + "from-missing", sha256_hex_of(bytes), true, 404,
         "NoSuchKey"},
        // The hash fits the bytes sent: only the source's length tells.
        {"source longer", source, size - 1, prefix + "longer", sha256_hex_of(bytes.substr(0, size - 1)), true, 0,
         "SizeMismatch"},
        {"source shorter", source, size + 1, prefix + "shorter", sha256_hex_of(bytes + "x"), true, 0,
         "SizeMismatch"},
        {"source longer than nothing", source, 0, prefix + "empty", sha256_hex_of(""), true, 0, "SizeMismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const S3Answer copied =
            copy_within(std::chrono::seconds(30), endpoint, c.from, c.size, c.to, c.sha256, {.if_absent = c.if_absent});
        EXPECT_EQ(copied.status, c.status) << copied.message;
        EXPECT_EQ(copied.error_code, c.error_code) << copied.message;
        const S3Answer left = get_object(endpoint, bucket, c.to);
        // This target existed before the copy, so the proof is its old content; for the other
        // targets it is that no object exists.
        if (c.to == prefix + "taken") {
            EXPECT_EQ(left.body, "taken");
        } else {
            EXPECT_EQ(left.status, 404);
        }
    }
    // A PUT that fails on this side before it starts still stops the GET, which would otherwise
    // wait on a full buffer.
    EXPECT_THROW(copy_within(std::chrono::seconds(30), endpoint, source, size, prefix + "bad-metadata",
                             sha256_hex_of(bytes), {}, {{"note", "a\r\nX-Evil: 1"}}),
                 std::runtime_error);
    EXPECT_EQ(get_object(endpoint, bucket, prefix + "bad-metadata").status, 404);
}

TEST_F(S3Client, ACopyThroughAFrozenStoreEndsOnItsStallTimeoutOrWhenAborted) {
    const auto& [endpoint, bucket] = gateway;
    const std::string bytes = random_bytes(3 << 20);
    ASSERT_EQ(put_object(endpoint, bucket, prefix + "source", bytes).status, 200);
    // A gateway that takes connections and never answers, as a frozen one does.
    const SilentListener frozen;
    // Only the address changes. The bucket, the keys and the source object stay real, so the
    // silence is the one thing that can fail the copy.
    S3Endpoint through = endpoint;
    through.url = frozen.url();
    using std::chrono::seconds;
    const struct {
        const char* name;
        seconds stall_timeout;
        bool abort;
        const char* error_code;
        seconds within;
    } cases[] = {
        {"stalled", seconds(2), false, "Timeout", seconds(6)},
        {"aborted", seconds(30), true, "Aborted", seconds(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        through.stall_timeout = c.stall_timeout;
        const auto started = steady_clock::now();
        // On a thread of its own, so that this one is free to call the abort while the copy is
        // blocked.
        auto copy = std::async(std::launch::async, [&] {
            return copy_object_through(through, bucket, prefix + "source", bytes.size(), prefix + "copy",
                                       sha256_hex_of(bytes));
        });
        if (c.abort) {
            // Gives the copy time to start its requests, so that the abort meets a transfer under
            // way.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            abort_store_requests();
        }
        // The copy must be over before the abort is lifted on the next line, or it might miss it
        // and wait out its 30 seconds.
        const S3Answer copied = copy.get();
        abort_store_requests(false);
        // The bounds tell the two endings apart: a 2 s stall must end within 6 s, and with a stall
        // timeout of 30 s an end within 4 s can only be the abort's doing.
        EXPECT_LT(steady_clock::now() - started, c.within);
        EXPECT_EQ(copied.status, 0);
        EXPECT_EQ(copied.error_code, c.error_code) << copied.message;
    }
    EXPECT_EQ(get_object(endpoint, bucket, prefix + "copy").status, 404);
}

TEST(S3ClientTransport, AnEndpointThatIsAwayIsAFailedAnswerWithinTheTimeOut) {
    // No gateway is needed, so the keys are made up. The secret is a word that can be searched for
    // in the messages below.
    S3Endpoint endpoint{.access_key_id = "KEY", .secret_access_key = "SECRET", .stall_timeout = std::chrono::seconds(1)};
    const SilentListener frozen;
    const std::string closed_url = closed_port_url();
    const struct {
        const char* name;
        std::string url;
        const char* error_code;
    } cases[] = {
        {"frozen", frozen.url(), "Timeout"},
        {"closed port", closed_url, "ConnectFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.url = c.url;
        const auto started = steady_clock::now();
        const S3Answer head = head_bucket(endpoint, "bucket");
        const S3Answer put = put_object(endpoint, "bucket", "key", std::string(100000, 'x'));
        // One bound for both requests together, well above the 1 s stall timeout, so a slow
        // machine does not fail the test but a hang does.
        EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(20));
        for (const S3Answer& answer : {head, put}) {
            EXPECT_EQ(answer.status, 0);
            EXPECT_EQ(answer.error_code, c.error_code) << answer.message;
            EXPECT_FALSE(answer.message.empty());
            // Messages may end up in logs, so the secret key must not appear in them.
            EXPECT_EQ(answer.message.find("SECRET"), std::string::npos);
        }
    }
}

TEST(S3ClientTransport, AHeaderValueWithALineBreakIsNeverSent) {
    // Nothing has to listen here. A request that was tried and failed to connect would come back
    // as an answer with status 0, as in the test above, so an exception shows that the value was
    // refused first.
    S3Endpoint endpoint{.url = "http://127.0.0.1:9"};
    EXPECT_THROW(get_object(endpoint, "bucket", "key", "abc\r\nX-Evil: 1"), std::runtime_error);
    // A bare line feed is refused like the CR LF pair above, since some servers take it for the
    // end of a header.
    EXPECT_THROW(put_object(endpoint, "bucket", "key", "x", {.if_match = "abc\nX-Evil: 1"}), std::runtime_error);
    endpoint.session_token = "token\r\nX-Evil: 1";
    // Written out instead of EXPECT_THROW because the message is examined too: it must not repeat
    // the value, which here is a credential.
    try {
        head_bucket(endpoint, "bucket");
        ADD_FAILURE() << "a session token with a line break was sent";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("X-Evil"), std::string::npos) << e.what();
    }
}

TEST(S3ClientTransport, KeysAreEscapedAsSigV4SignsThem) {
    // Letters, digits, \"-\", \"_\", \".\", \"~\" and the slash stay; other bytes become a percent
    // sign and two uppercase hex digits, so the two UTF-8 bytes of \"ü\" give %C3%BC. A percent
    // sign in a key is escaped as well: \"%41\" becomes \"%2541\" and is not read as \"A\". The
    // literal is split before \"d\" because the compiler would otherwise take that letter as part
    // of the hex escape.
    const struct {
        std::string key;
        std::string path;
    } cases[] = {
        {"plain/Key-1.jpg", "plain/Key-1.jpg"},
        {"Site 4/a+b", "Site%204/a%2Bb"},
        {"S\xC3\xBC" "d/~x_y", "S%C3%BCd/~x_y"},
        {"q?x=1#f", "q%3Fx%3D1%23f"},
        {"%41", "%2541"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(url_path_of(c.key), c.path);
    }
}

}  // namespace
}  // namespace mirrovane::testing
