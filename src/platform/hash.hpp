#pragma once

// SHA-256 and SHA-512 of bytes that arrive in pieces: the operating system's implementation
// (libcrypto on POSIX, CNG on Windows) behind one small type, chosen by the build as
// hash_posix.cpp or hash_windows.cpp; and a SHA-256 whose progress can be saved.

#include <cstdint>
#include <memory>
#include <optional>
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

// A SHA-256 whose progress can be written down at a multiple of 64 bytes and taken up again,
// in another process or on another server: a photo that arrives in pieces is hashed once, in
// order. One implementation on every platform (resumable_sha256.cpp, over libcrypto), since
// CNG cannot hand out a hash's state.
class ResumableSha256 {
public:
    ResumableSha256();  // no bytes yet
    ~ResumableSha256();
    ResumableSha256(ResumableSha256&&) noexcept;
    ResumableSha256& operator=(ResumableSha256&&) noexcept;

    // Takes up progress that saved() wrote; nothing when the text is not such progress.
    static std::optional<ResumableSha256> from_saved(std::string_view saved);
    // Adds the next bytes. Throws std::logic_error after finish.
    void update(std::string_view bytes);
    std::uint64_t bytes() const;  // hashed so far
    // The progress as text (plain ASCII, fit for a JSON string). Throws std::logic_error unless
    // bytes() is a multiple of 64, or after finish.
    std::string saved() const;
    // The digest of every byte given (raw, 32 bytes); no more input afterwards (std::logic_error).
    std::string finish();

private:
    struct State;  // see resumable_sha256.cpp
    std::unique_ptr<State> state_;
};

// The digest of bytes in one call.
std::string hash_of(HashAlgorithm algorithm, std::string_view bytes);

// Bytes as lower-case hexadecimal digits.
std::string to_hex(std::string_view bytes);

// `bytes` bytes from the OS's cryptographic random source, as hexadecimal digits: names that
// nobody can guess. Throws std::runtime_error when the source fails.
std::string unguessable_hex(std::size_t bytes);

}  // namespace mirrovane
