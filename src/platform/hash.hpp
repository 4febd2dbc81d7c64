#pragma once

// SHA-256 and SHA-512 of bytes that arrive in pieces: the operating system's implementation
// (libcrypto on POSIX, CNG on Windows) behind one small type, chosen by the build as
// hash_posix.cpp or hash_windows.cpp.

#include <memory>
#include <string>
#include <string_view>

namespace mirrovane {

enum class HashAlgorithm { sha1, sha256, sha512 };

// The digest's size in bytes: 20 for SHA-1, 32 for SHA-256, 64 for SHA-512.
std::size_t digest_size(HashAlgorithm algorithm);

// A hash being computed. Feed it with update, then call finish once.
struct Hasher {
    // Throws std::runtime_error when the OS cannot provide the algorithm.
    explicit Hasher(HashAlgorithm algorithm);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    // Adds the next bytes. Throws std::runtime_error on a failure of the OS's implementation.
    void update(std::string_view bytes);
    // The digest of every byte added (raw bytes, digest_size long). Afterwards the hasher
    // takes no more input. Throws std::runtime_error.
    std::string finish();

    struct State;  // see hash_posix.cpp / hash_windows.cpp
    std::unique_ptr<State> state;
    HashAlgorithm algorithm;
};

// The digest of bytes in one call.
std::string hash_of(HashAlgorithm algorithm, std::string_view bytes);

// Bytes as lower-case hexadecimal digits.
std::string to_hex(std::string_view bytes);

// `bytes` bytes from the OS's cryptographic random source, as hexadecimal digits: names that
// nobody can guess. Throws std::runtime_error when the source fails.
std::string unguessable_hex(std::size_t bytes);

}  // namespace mirrovane
