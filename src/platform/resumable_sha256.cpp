#include "platform/hash.hpp"

#include <limits>
#include <stdexcept>

// SHA256_Init, SHA256_Update and SHA256_Final are deprecated in OpenSSL 3 in favour of EVP, which
// hides the hash's state; only this older interface's context shows the chaining words and the
// count that progress is written down as and set again. They are still built, here and in the
// Windows cross build's static libcrypto; this file alone uses them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace mirrovane {

struct ResumableSha256::State {
    SHA256_CTX context;
    bool finished = false;
};

namespace {

// "sha256:", the eight chaining words, ":", the count of bytes hashed: lower-case hexadecimal
// of fixed width, so that each state has exactly one text.
constexpr std::string_view PREFIX = "sha256:";
constexpr std::size_t WORDS = 8, WORD_DIGITS = 8, COUNT_DIGITS = 16;
constexpr std::size_t COUNT_AT = PREFIX.size() + WORDS * WORD_DIGITS + 1;
constexpr std::size_t SAVED_SIZE = COUNT_AT + COUNT_DIGITS;
constexpr std::uint64_t BLOCK_BYTES = 64;
// SHA-256 counts the message in bits, in 64 bits.
constexpr std::uint64_t MAX_BYTES = std::numeric_limits<std::uint64_t>::max() / 8;

void put_hex(std::string& text, std::uint64_t value, std::size_t digits) {
    constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t shift = 4 * digits; shift > 0; shift -= 4) text += DIGITS[(value >> (shift - 4)) & 0xF];
}

std::optional<std::uint64_t> read_hex(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint64_t>(c - 'a' + 10);
        else return std::nullopt;
        value = value << 4 | digit;
    }
    return value;
}

void start(SHA256_CTX& context) {
    if (SHA256_Init(&context) != 1) throw std::runtime_error("libcrypto: cannot start a hash");
}

}  // namespace

ResumableSha256::ResumableSha256() : state_(std::make_unique<State>()) { start(state_->context); }

ResumableSha256::~ResumableSha256() = default;
ResumableSha256::ResumableSha256(ResumableSha256&&) noexcept = default;
ResumableSha256& ResumableSha256::operator=(ResumableSha256&&) noexcept = default;

std::optional<ResumableSha256> ResumableSha256::from_saved(std::string_view saved) {
    if (saved.size() != SAVED_SIZE || !saved.starts_with(PREFIX) || saved[COUNT_AT - 1] != ':') return std::nullopt;
    const std::optional<std::uint64_t> count = read_hex(saved.substr(COUNT_AT));
    if (!count || *count % BLOCK_BYTES != 0 || *count > MAX_BYTES) return std::nullopt;
    ResumableSha256 resumed;
    SHA256_CTX& context = resumed.state_->context;
    for (std::size_t i = 0; i < WORDS; ++i) {
        const std::optional<std::uint64_t> word = read_hex(saved.substr(PREFIX.size() + i * WORD_DIGITS, WORD_DIGITS));
        if (!word) return std::nullopt;
        context.h[i] = static_cast<SHA_LONG>(*word);
    }
    // At a block's end nothing waits in the context's buffer: the words and the count are all.
    const std::uint64_t bits = *count * 8;
    context.Nl = static_cast<SHA_LONG>(bits & 0xFFFFFFFF);
    context.Nh = static_cast<SHA_LONG>(bits >> 32);
    return resumed;
}

void ResumableSha256::update(std::string_view bytes) {
    if (state_->finished) throw std::logic_error("ResumableSha256::update after finish");
    if (bytes.empty()) return;
    if (SHA256_Update(&state_->context, bytes.data(), bytes.size()) != 1) throw std::runtime_error("libcrypto: cannot hash");
}

std::uint64_t ResumableSha256::bytes() const {
    const SHA256_CTX& context = state_->context;
    return (std::uint64_t{context.Nh} << 32 | context.Nl) / 8;
}

std::string ResumableSha256::saved() const {
    if (state_->finished) throw std::logic_error("ResumableSha256::saved after finish");
    const std::uint64_t count = bytes();
    if (count % BLOCK_BYTES != 0)
        throw std::logic_error("ResumableSha256::saved at " + std::to_string(count) + " bytes, not a multiple of 64");
    std::string text(PREFIX);
    text.reserve(SAVED_SIZE);
    for (std::size_t i = 0; i < WORDS; ++i) put_hex(text, state_->context.h[i], WORD_DIGITS);
    text += ':';
    put_hex(text, count, COUNT_DIGITS);
    return text;
}

std::string ResumableSha256::finish() {
    if (state_->finished) throw std::logic_error("ResumableSha256::finish called twice");
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    if (SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &state_->context) != 1)
        throw std::runtime_error("libcrypto: cannot finish a hash");
    state_->finished = true;
    return digest;
}

}  // namespace mirrovane
