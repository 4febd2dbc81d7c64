/*
 * Exercises the S3 client's calls against a live gateway and judges them by the answers they
 * return and by reading the object back, so that a status is checked against what the bucket
 * really holds. The fixture supplies endpoint, bucket and key prefix; the last three tests use no
 * gateway and cover unreachable endpoints, header values and key escaping. In these tests a
 * refusal by the store comes back as its HTTP status, a transport failure or an oversized body as
 * status 0 with an error code, and a missing local file or a line break in a header value as an
 * exception.
 */
#include "store/s3_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Tests against a running gateway, each in its own key prefix, so that they may run at once.
class S3Client : public GatewayTest {
protected:
    S3Client() : GatewayTest("s3-client-test") {}
};

TEST_F(S3Client, StoresReadsAndDeletesAnObjectUnderAKeyThatNeedsEscaping) {
    const auto& [endpoint, bucket] = gateway;
    // The key holds a space, a plus sign and a non-ASCII letter, which travel as %20, %2B and
    // UTF-8 percent escapes, while the slashes stay. The signature covers the escaped path, so a
    // client that signed one form and sent another would be refused here.
    const std::string key = prefix + "Site 4/2026-12-15_Cam+2 Süd/photo_1765791012345.JPG";
    const std::string bytes = random_bytes(100 << 10);

    const S3Answer put = put_object(endpoint, bucket, key, bytes, {.if_absent = true});
    ASSERT_EQ(put.status, 200) << put.error_code << " " << put.message;
    // The gateway's ETag of a single PUT is the body's MD5 in hex.
    EXPECT_EQ(put.etag.size(), 32u) << put.etag;

    const S3Answer got = get_object(endpoint, bucket, key);
    ASSERT_EQ(got.status, 200) << got.error_code;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 100 KiB of random bytes.
    EXPECT_TRUE(got.body == bytes);
    EXPECT_EQ(got.etag, put.etag);

    // Passing the ETag makes the read conditional: a match yields 304 without a body, and the
    // different ETag below yields the object again.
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

    // The refusal has to leave the stored bytes alone, so the body is read back as well as the
    // status.
    const S3Answer second = put_object(endpoint, bucket, key, "second", {.if_absent = true});
    EXPECT_EQ(second.status, 412);
    EXPECT_EQ(second.error_code, "PreconditionFailed");
    EXPECT_EQ(get_object(endpoint, bucket, key).body, "first");
    // Without the condition the same write replaces it: the 412 came from the condition.
    EXPECT_EQ(put_object(endpoint, bucket, key, "third").status, 200);
    EXPECT_EQ(get_object(endpoint, bucket, key).body, "third");
}

TEST_F(S3Client, OfEightRacingWritersOfOneKeyExactlyOneWins) {
    const auto& [endpoint, bucket] = gateway;
    constexpr int WRITERS = 8;
    // Each round races for a new key, since a key taken in one round would refuse all eight
    // writers in the next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string key = prefix + "race-" + std::to_string(round);
        // Sized before the threads start; each writer fills only its own element, so no lock is
        // needed, and the joins make the results visible here.
        std::vector<S3Answer> answers(WRITERS);
        std::atomic<int> ready = 0;
        std::vector<std::thread> writers;
        for (int i = 0; i < WRITERS; ++i) {
            writers.emplace_back([&, i] {
                // A start gate: each thread counts itself in and spins until all eight have
                // arrived, so that the writes overlap instead of following the order in which the
                // threads were created.
                ++ready;
                while (ready < WRITERS) std::this_thread::yield();
                answers[i] = put_object(endpoint, bucket, key, "writer " + std::to_string(i), {.if_absent = true});
            });
        }
        for (auto& writer : writers) writer.join();

        int winner = -1;
        for (int i = 0; i < WRITERS; ++i) {
            // If writers 2 and 5 both got 200, the check at 5 would find winner already 2 and name
            // the pair. Losers must show 412, so a transport failure does not pass as a lost race.
            if (answers[i].status == 200) {
                EXPECT_EQ(winner, -1) << "writers " << winner << " and " << i << " both stored";
                winner = i;
            } else {
                EXPECT_EQ(answers[i].status, 412) << answers[i].error_code << " " << answers[i].message;
            }
        }
        ASSERT_NE(winner, -1);
        // The stored body must be that of the writer who was told it won, not merely that of one
        // of the eight.
        EXPECT_EQ(get_object(endpoint, bucket, key).body, "writer " + std::to_string(winner));
    }
}

TEST_F(S3Client, IfMatchReplacesOnlyTheVersionItWasGiven) {
    const auto& [endpoint, bucket] = gateway;
    const std::string key = prefix + "users.json";
    const S3Answer first = put_object(endpoint, bucket, key, "[1]", {.if_absent = true});
    ASSERT_EQ(first.status, 200);

    // The object is still the version first.etag names, so the swap goes through and yields a new
    // ETag, which makes first.etag stale for the next write.
    const S3Answer second = put_object(endpoint, bucket, key, "[1,2]", {.if_match = first.etag});
    ASSERT_EQ(second.status, 200) << second.error_code;
    EXPECT_NE(second.etag, first.etag);
    // A writer that read the first version loses its swap and must read again.
    const S3Answer stale = put_object(endpoint, bucket, key, "[1,3]", {.if_match = first.etag});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(get_object(endpoint, bucket, key).body, "[1,2]");
    // If-Match on a key that does not exist is no way to create it (this gateway says 412).
    const long absent = put_object(endpoint, bucket, prefix + "absent", "x", {.if_match = first.etag}).status;
    // Either status is accepted because stores differ here; the read that follows checks what
    // matters, that no object came into being.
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
    const std::string sha256 = to_hex(hash_of(HashAlgorithm::sha256, bytes));

    const S3Answer put = put_object_file(endpoint, bucket, prefix + "file", file, sha256, {.if_absent = true});
    ASSERT_EQ(put.status, 200) << put.error_code << " " << put.message;
    EXPECT_TRUE(get_object(endpoint, bucket, prefix + "file").body == bytes);

    // A hash that does not fit the bytes: nothing is stored.
    const std::string wrong = to_hex(hash_of(HashAlgorithm::sha256, "other bytes"));
    const S3Answer refused = put_object_file(endpoint, bucket, prefix + "wrong", file, wrong);
    // Integer division keeps only the class of the status, so 400 and 403 both give 4: the test
    // asks for a client error without fixing which one.
    EXPECT_EQ(refused.status / 100, 4) << refused.status;
    EXPECT_EQ(get_object(endpoint, bucket, prefix + "wrong").status, 404);

    // A file that cannot be read is a local failure with no HTTP status to report, so it is
    // expected as an exception and not as an answer.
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
    // The order in which metadata headers come back carries no meaning, so a copy is sorted before
    // it is compared with a list already in name order.
    auto metadata = head.metadata;
    std::sort(metadata.begin(), metadata.end());
    EXPECT_EQ(metadata, (ObjectMetadata{{"sha256", sha256}, {"taken-by", "Cam-2"}}));

    const S3Answer missing = head_object(endpoint, bucket, prefix + "no-such-object");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.metadata.empty());
}

TEST_F(S3Client, WrongKeysAndAMissingBucketAreRefused) {
    const auto& [endpoint, bucket] = gateway;
    // The control for the cases below: with the right keys the bucket answers 200, so their 403
    // comes from the changed credentials.
    EXPECT_EQ(head_bucket(endpoint, bucket).status, 200);

    S3Endpoint wrong_secret = endpoint;
    wrong_secret.secret_access_key += "x";
    S3Endpoint unknown_key = endpoint;
    unknown_key.access_key_id = "NOSUCHACCESSKEY00000";
    const struct {
        const char* name;
        // A reference, not a copy: the endpoints above must outlive this table.
        const S3Endpoint& endpoint;
        const char* error_code;
    } cases[] = {
        {"wrong secret", wrong_secret, "SignatureDoesNotMatch"},
        {"unknown key", unknown_key, "InvalidAccessKeyId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A HEAD answer has no body to carry an error code, so the code is checked on the PUT that
        // follows.
        EXPECT_EQ(head_bucket(c.endpoint, bucket).status, 403);
        const S3Answer put = put_object(c.endpoint, bucket, prefix + "refused", "x");
        EXPECT_EQ(put.status, 403);
        EXPECT_EQ(put.error_code, c.error_code);
    }
    // Read with the good keys, since only they can show that neither refused write left an object
    // behind.
    EXPECT_EQ(get_object(endpoint, bucket, prefix + "refused").status, 404);

    const std::string missing = "mirrovane-no-such-bucket-" + random_hex().substr(0, 8);
    EXPECT_EQ(head_bucket(endpoint, missing).status, 404);
    const S3Answer put = put_object(endpoint, missing, "key", "x");
    EXPECT_EQ(put.status, 404);
    EXPECT_EQ(put.error_code, "NoSuchBucket");
}

TEST_F(S3Client, ABodyBeyondTheLimitIsRefusedNotKept) {
    const auto& [endpoint, bucket] = gateway;
    ASSERT_EQ(put_object(endpoint, bucket, prefix + "big", random_bytes(100000)).status, 200);
    // The empty argument leaves the read unconditional; 65536 is the limit in bytes. The object
    // has 100000, so the client gives up with status 0 and an empty body, not with the first 65536
    // bytes, which a caller could take for the whole object.
    const S3Answer got = get_object(endpoint, bucket, prefix + "big", {}, 65536);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.error_code, "TooLarge");
    EXPECT_TRUE(got.body.empty());
}

TEST(S3ClientTransport, AnEndpointThatIsAwayIsAFailedAnswerWithinTheTimeOut) {
    // The short stall timeout keeps the frozen case quick, as both of its requests have to run
    // into it.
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
        // The bound covers both requests together and lies far above the one-second stall timeout,
        // so a slow machine passes while a request that waits without end does not.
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
    // A connection that fails gives an answer with status 0, as the test above shows, so an
    // exception here means the value itself was refused. Both CRLF and a bare LF are tried, since
    // either could end a header line and begin another.
    S3Endpoint endpoint{.url = "http://127.0.0.1:9"};
    EXPECT_THROW(get_object(endpoint, "bucket", "key", "abc\r\nX-Evil: 1"), std::runtime_error);
    EXPECT_THROW(put_object(endpoint, "bucket", "key", "x", {.if_match = "abc\nX-Evil: 1"}), std::runtime_error);
    endpoint.session_token = "token\r\nX-Evil: 1";
    // Caught by hand because the text matters too: the error must not repeat the token it
    // complains about.
    try {
        head_bucket(endpoint, "bucket");
        ADD_FAILURE() << "a session token with a line break was sent";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("X-Evil"), std::string::npos) << e.what();
    }
}

// Slashes separate path segments and stay, as do letters, digits and the marks - . _ ~; other
// bytes become % and two uppercase hex digits. The two UTF-8 bytes C3 BC thus give %C3%BC, and a
// percent sign is escaped itself, so %41 turns into %2541 and is not taken for an escaped A. That
// literal is split before its d because a hex escape would otherwise swallow the letter.
TEST(S3ClientTransport, KeysAreEscapedAsSigV4SignsThem) {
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
