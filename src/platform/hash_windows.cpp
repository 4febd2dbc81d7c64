/*
 * Computes digests through the Windows CNG library and draws random bytes from the same source. A
 * Hasher opens an algorithm and starts one hash when built, takes input through update in any
 * number of calls, and gives the raw digest once through finish. Failing CNG calls made through
 * check become std::runtime_error.
 */
#include "platform/hash.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace mirrovane {

struct Hasher::State {
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash goes first because it was created from the provider. Either handle may still be
    // null when the constructor throws part-way.
    ~State() {
        if (hash) ::BCryptDestroyHash(hash);
        if (provider) ::BCryptCloseAlgorithmProvider(provider, 0);
    }
};

namespace {

// NTSTATUS values below zero are failures (NT_SUCCESS is not in the user-mode headers).
void check(NTSTATUS status, const char* what) {
    if (status < 0) throw std::runtime_error(std::string("CNG: ") + what + " (status " + std::to_string(status) + ")");
}

}  // namespace

Hasher::Hasher(HashAlgorithm algorithm_) : state(std::make_unique<State>()), algorithm(algorithm_) {
    const wchar_t* name = algorithm == HashAlgorithm::sha1     ? BCRYPT_SHA1_ALGORITHM
                         : algorithm == HashAlgorithm::sha256 ? BCRYPT_SHA256_ALGORITHM
                                                              : BCRYPT_SHA512_ALGORITHM;
    check(::BCryptOpenAlgorithmProvider(&state->provider, name, nullptr, 0), "cannot open the hash algorithm");
    // With no object buffer given, CNG allocates and frees the hash object itself.
    check(::BCryptCreateHash(state->provider, &state->hash, nullptr, 0, nullptr, 0, 0), "cannot start a hash");
}

// Defaulted here, where State is a complete type that unique_ptr can delete.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) {
    // BCryptHashData takes a ULONG length.
    while (!bytes.empty()) {
        // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB; an empty one makes no call.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        check(::BCryptHashData(state->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), piece, 0),
              "cannot hash");
        bytes.remove_prefix(piece);
    }
}

std::string Hasher::finish() {
    // CNG wants the buffer to be exactly as long as the digest.
    std::string digest(digest_size(algorithm), '\0');
    check(::BCryptFinishHash(state->hash, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()), 0),
          "cannot finish a hash");
    return digest;
}

std::string unguessable_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // The null provider is allowed only together with the system-preferred flag.
    check(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(bytes),
                            BCRYPT_USE_SYSTEM_PREFERRED_RNG),
          "no random bytes");
    return to_hex(raw);
}

}  // namespace mirrovane
