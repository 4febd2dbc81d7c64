#include "platform/hash.hpp"

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

// FIPS 180-2 examples and the empty message.
TEST(Hash, MatchesKnownDigests) {
    const std::string million_a(1000000, 'a');
    const struct {
        HashAlgorithm algorithm;
        std::string message;
        std::string hex;
    } cases[] = {
        {HashAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashAlgorithm::sha1, million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {HashAlgorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlgorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashAlgorithm::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {HashAlgorithm::sha256, million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {HashAlgorithm::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {HashAlgorithm::sha512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
         "63b931bd47417a81a538327af927da3e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 60));
        EXPECT_EQ(to_hex(hash_of(c.algorithm, c.message)), c.hex);
        EXPECT_EQ(hash_of(c.algorithm, c.message).size(), digest_size(c.algorithm));
        // Fed in uneven pieces, as a body arrives, the digest is the same.
        Hasher pieces(c.algorithm);
        for (std::size_t at = 0, piece = 1; at < c.message.size(); at += piece, piece = piece * 3 % 1000 + 1)
            pieces.update(std::string_view(c.message).substr(at, piece));
        EXPECT_EQ(to_hex(pieces.finish()), c.hex);
    }
}

TEST(Hash, UnguessableNamesAreHexOfTheirLengthAndNeverRepeat) {
    const std::string first = unguessable_hex(16), second = unguessable_hex(16);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, second);
}

TEST(Hash, HexWritesEveryByteAsTwoLowerCaseDigits) {
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(to_hex(""), "");
}

}  // namespace
}  // namespace mirrovane::testing
