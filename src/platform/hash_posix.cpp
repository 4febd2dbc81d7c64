/*
 * Computes digests through libcrypto's EVP calls and draws random bytes from RAND_bytes; a call
 * that reports failure becomes a std::runtime_error through fail.
 */
#include "platform/hash.hpp"

#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace mirrovane {

struct Hasher::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("libcrypto: ") + what); }

}  // namespace

// If a step here throws, ~Hasher does not run, but the state member is already built: its
// destruction frees the context.
Hasher::Hasher(HashAlgorithm algorithm_) : state(std::make_unique<State>()), algorithm(algorithm_) {
    state->context = EVP_MD_CTX_new();
    if (!state->context) fail("cannot allocate a hash");
    const EVP_MD* md = algorithm == HashAlgorithm::sha1     ? EVP_sha1()
                      : algorithm == HashAlgorithm::sha256 ? EVP_sha256()
                                                           : EVP_sha512();
    if (EVP_DigestInit_ex(state->context, md, nullptr) != 1) fail("cannot start a hash");
}

// Defaulted here, where State is complete: unique_ptr cannot delete it where it is only declared.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(state->context, bytes.data(), bytes.size()) != 1) fail("cannot hash");
}

std::string Hasher::finish() {
    // Room for the longest digest; size then tells how much was written, so SHA-256 is cut to 32
    // bytes.
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state->context, reinterpret_cast<unsigned char*>(digest.data()), &size) != 1)
        fail("cannot finish a hash");
    digest.resize(size);
    return digest;
}

std::string unguessable_hex(std::size_t bytes) {
    // The text is twice as long as the raw bytes: 16 give 32 digits.
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) fail("no random bytes");
    return to_hex(raw);
}

}  // namespace mirrovane
