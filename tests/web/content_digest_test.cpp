#include "web/content_digest.hpp"

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

// "abc" and its digests as a client announces them.
constexpr const char* SHA256_ABC = "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:";
constexpr const char* SHA512_ABC =
    "sha-512=:3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==:";

TEST(Base64Decode, DecodesPaddedTextAndRefusesTheRest) {
    EXPECT_EQ(base64_decode(""), "");
    EXPECT_EQ(base64_decode("YQ=="), "a");
    EXPECT_EQ(base64_decode("YWI="), "ab");
    EXPECT_EQ(base64_decode("YWJj"), "abc");
    EXPECT_EQ(base64_decode("+/+/"), std::string("\xfb\xff\xbf"));
    for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YWJj", "YW=j", "YR==", "YWI=x", "YWJ=", "YW J", "YWJ-", "=YWJ"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(base64_decode(bad), std::nullopt);
    }
}

// Feeds "abc" in two pieces to a consumer wrapped for the header; returns the refusal, if any,
// and whether the inner consumer's finish ran.
std::pair<std::optional<JsonAnswer>, bool> check_abc(const std::string& header) {
    auto finished = std::make_shared<bool>(false);
    auto taken = std::make_shared<std::string>();
    BodyConsumer inner{
        .take = [taken](std::string_view chunk) -> std::optional<JsonAnswer> {
            *taken += chunk;
            return std::nullopt;
        },
        .finish = [finished]() -> std::optional<JsonAnswer> {
            *finished = true;
            return std::nullopt;
        },
    };
    BodyConsumer consumer = checking_content_digest(std::move(inner), header);
    EXPECT_EQ(consumer.take({}), std::nullopt);
    EXPECT_EQ(consumer.take("a"), std::nullopt);
    EXPECT_EQ(consumer.take("bc"), std::nullopt);
    EXPECT_EQ(*taken, "abc");  // the inner consumer still gets every byte
    std::optional<JsonAnswer> refusal = consumer.finish();
    return {std::move(refusal), *finished};
}

TEST(ContentDigest, AcceptsABodyThatMatchesEveryKnownDigest) {
    for (const std::string& header :
         {std::string(SHA256_ABC), std::string(SHA512_ABC), std::string(SHA512_ABC) + ", " + SHA256_ABC,
          std::string("unixsum=:AAA=:, ") + SHA256_ABC, std::string(" ") + SHA256_ABC + ";p=1 ",
          std::string("sha-256=:AAAA:, ") + SHA256_ABC,  // a repeated key keeps its last value
          std::string("md5=:kAFQmDzST7DWlj99KOF/cg==:"), std::string("")}) {
        SCOPED_TRACE(header);
        const auto [refusal, finished] = check_abc(header);
        EXPECT_EQ(refusal, std::nullopt);
        EXPECT_TRUE(finished);
    }
}

TEST(ContentDigest, RefusesAMismatchOrAMalformedKnownDigestBeforeTheForm) {
    for (const std::string& header :
         {std::string("sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFA0=:"),  // another digest
          std::string(SHA256_ABC) + ", sha-512=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:",  // wrong size
          std::string("sha-256=ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="),  // not a byte sequence
          std::string("sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0:"),  // bad base64
          std::string("sha-256"), std::string(SHA512_ABC) + ", sha-256=:AAAA:"}) {
        SCOPED_TRACE(header);
        const auto [refusal, finished] = check_abc(header);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, 400u);
        EXPECT_EQ(refusal->body["error"], "content digest mismatch");
        EXPECT_FALSE(finished);
    }
}

}  // namespace
}  // namespace mirrovane::testing
