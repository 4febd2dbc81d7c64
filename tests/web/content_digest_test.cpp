#include "web/content_digest.hpp"

#include <utility>
#include <vector>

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

// "abc"'s digests without their base64 padding, and a wrong one of each size.
constexpr const char* SHA256_ABC_UNPADDED = "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0:";
constexpr const char* SHA512_ABC_UNPADDED =
    "sha-512=:3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw:";
constexpr const char* SHA256_WRONG = "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFA0=:";
constexpr const char* SHA512_WRONG =
    "sha-512=:3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknA==:";

TEST(ExpectedDigests, ReadsTheFieldAsAStructuredFieldDictionary) {
    const struct {
        std::string header;
        std::vector<std::pair<HashAlgorithm, std::size_t>> digests;  // algorithm, digest size
    } cases[] = {
        {"", {}},
        {SHA256_ABC, {{HashAlgorithm::sha256, 32}}},
        {SHA256_ABC_UNPADDED, {{HashAlgorithm::sha256, 32}}},
        {"sha-512=:AAAA:, " + std::string(SHA256_ABC), {{HashAlgorithm::sha256, 32}, {HashAlgorithm::sha512, 0}}},
        // A quoted string is one value, whatever it holds.
        {R"(foo="a, sha-256=:AAAA:", )" + std::string(SHA256_ABC), {{HashAlgorithm::sha256, 32}}},
        {R"(foo="sha-256=:AAAA:")", {}},
        // Parameters, inner lists, tokens, numbers and booleans are members' values to skip.
        {SHA256_ABC + std::string(R"(;q="x, sha-512=:AAAA:";r=?1)"), {{HashAlgorithm::sha256, 32}}},
        {R"(list=(a "b, c" :AAAA: 1.5);p, tok=x/y:z, n=-12, b=?0, flag, )" + std::string(SHA256_ABC),
         {{HashAlgorithm::sha256, 32}}},
        // A member without a byte sequence can only be refused.
        {"sha-256", {{HashAlgorithm::sha256, 0}}},
        {"sha-256=\"abc\"", {{HashAlgorithm::sha256, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto digests = expected_digests(c.header);
        ASSERT_TRUE(digests);
        std::vector<std::pair<HashAlgorithm, std::size_t>> found;
        for (const ExpectedDigest& digest : *digests) found.emplace_back(digest.algorithm, digest.digest.size());
        EXPECT_EQ(found, c.digests);
    }
    for (const std::string& not_a_dictionary :
         {std::string("SHA-256=:AAAA:"), std::string(SHA256_ABC) + ",", std::string(SHA256_ABC) + " x",
          std::string("sha-256=:AAAA:x"), std::string(R"(foo="z, )") + SHA256_ABC, std::string("foo=(a b"),
          std::string("sha-256=:AA AA:"), std::string("foo=\"\\x\""), std::string(", ") + SHA256_ABC,
          std::string("n=1234567890123456"), std::string("f=1.2345")}) {
        SCOPED_TRACE(not_a_dictionary);
        EXPECT_EQ(expected_digests(not_a_dictionary), std::nullopt);
    }
}

TEST(ContentDigest, AcceptsABodyThatMatchesEveryKnownDigest) {
    for (const std::string& header :
         {std::string(SHA256_ABC), std::string(SHA512_ABC), std::string(SHA512_ABC) + ", " + SHA256_ABC,
          std::string("unixsum=:AAA=:, ") + SHA256_ABC, std::string(" ") + SHA256_ABC + ";p=1 ",
          std::string(SHA256_ABC) + ", " + SHA256_ABC,  // a repeated key with the same value
          std::string("md5=:kAFQmDzST7DWlj99KOF/cg==:"), std::string(""),
          // Several field lines, joined as the HTTP layer joins them; padding left out.
          std::string(SHA256_ABC) + ", " + SHA512_ABC, std::string(SHA256_ABC_UNPADDED) + ", " + SHA512_ABC_UNPADDED,
          std::string(SHA256_ABC) + ";x=1;y=\"a,b\", unixsum=(1 2)"}) {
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
          std::string("sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAF=0=:"),  // bad base64
          std::string("sha-256"), std::string(SHA512_ABC) + ", sha-256=:AAAA:",
          // A right line, then a wrong one of the other algorithm.
          std::string(SHA256_ABC) + ", " + SHA512_WRONG, std::string(SHA512_ABC) + ", " + SHA256_WRONG,
          // One algorithm twice with two values, the right one last or first: every member must match.
          std::string(SHA256_WRONG) + ", " + SHA256_ABC, std::string(SHA256_ABC) + ", " + SHA256_WRONG,
          std::string("sha-256=:AAAA:, ") + SHA256_ABC,
          // A quoted string that ends past the right digest leaves only the wrong one.
          std::string(SHA256_WRONG) + ", foo=\"z, " + SHA256_ABC + ";x\"",
          // No dictionary at all: nothing can vouch for the body.
          std::string(SHA256_ABC) + ", foo=\"z", std::string("SHA-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:")}) {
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
