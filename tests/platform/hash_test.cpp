#include "platform/hash.hpp"

#include <stdexcept>
#include <vector>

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

// Bytes that differ from block to block, so that a block hashed twice or skipped shows.
std::string varied_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 64) % 251);
    return bytes;
}

// Each piece of an upload may reach another server: the hash goes with it as text.
TEST(Hash, AResumableSha256HashedAcrossSavesGivesTheDigestOfTheWhole) {
    const struct {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> saved_at;  // multiples of 64, in order
    } cases[] = {
        {"never saved", 1000, {}},
        {"nothing hashed yet", 0, {0}},
        {"before the first byte", 1000, {0}},
        {"after one block", 1000, {64}},
        {"at several points", 1000, {0, 64, 128, 640, 960}},
        {"at the whole", 1280, {640, 1280}},
        {"large pieces", (1 << 20) + 5, {65536, 1 << 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = varied_bytes(c.size);
        std::optional<ResumableSha256> sha(std::in_place);
        std::size_t at = 0;
        const auto hash_up_to = [&](std::size_t end) {
            // Uneven pieces, as a body arrives.
            for (std::size_t piece = 1; at < end; piece = piece * 7 % 1000 + 1) {
                const std::size_t taken = std::min(piece, end - at);
                sha->update(std::string_view(message).substr(at, taken));
                at += taken;
            }
        };
        for (const std::size_t point : c.saved_at) {
            hash_up_to(point);
            const std::string saved = sha->saved();
            EXPECT_EQ(saved.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz:"), std::string::npos) << saved;
            sha = ResumableSha256::from_saved(saved);
            ASSERT_TRUE(sha) << saved;
            EXPECT_EQ(sha->bytes(), point);
            EXPECT_EQ(sha->saved(), saved);
        }
        hash_up_to(message.size());
        EXPECT_EQ(sha->bytes(), message.size());
        EXPECT_EQ(to_hex(sha->finish()), to_hex(hash_of(HashAlgorithm::sha256, message)));
        EXPECT_THROW(sha->update("x"), std::logic_error);
    }
}

TEST(Hash, AResumableSha256IsSavedOnlyAtAMultipleOf64Bytes) {
    for (const std::size_t size : {1, 63, 65, 100, 1000}) {
        SCOPED_TRACE(size);
        ResumableSha256 sha;
        sha.update(varied_bytes(size));
        EXPECT_THROW(sha.saved(), std::logic_error);
        // It hashes on: a piece that reaches the next block's end can be saved again.
        sha.update(varied_bytes(64 - size % 64));
        EXPECT_NO_THROW(sha.saved());
    }
}

TEST(Hash, AResumableSha256TakesUpOnlyTextThatSavedWrote) {
    ResumableSha256 sha;
    sha.update(varied_bytes(128));
    const std::string saved = sha.saved();
    ASSERT_TRUE(ResumableSha256::from_saved(saved));
    const std::size_t count_at = saved.rfind(':') + 1;
    const auto with = [&](std::size_t at, char c) {
        std::string changed = saved;
        changed[at] = c;
        return changed;
    };
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"one character short", saved.substr(0, saved.size() - 1)},
        {"one character more", saved + "0"},
        {"a line's end after it", saved + "\n"},
        {"another algorithm", "sha512" + saved.substr(6)},
        {"a digit that is no hex digit", with(10, 'g')},
        {"an upper-case hex digit", with(10, 'A')},
        {"a space among the digits", with(10, ' ')},
        {"no separator before the count", with(count_at - 1, '0')},
        {"a count that is no hex number", with(count_at, '-')},
        {"a count that is no multiple of 64", with(saved.size() - 1, '1')},
        {"a count beyond what SHA-256 counts", saved.substr(0, count_at) + "ffffffffffffffc0"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ResumableSha256::from_saved(c.text)) << c.text;
    }
}

}  // namespace
}  // namespace mirrovane::testing
