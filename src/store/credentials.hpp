#pragma once

// The keys that sign the object store's requests, and the shared credentials file the AWS
// tools read (~/.aws/credentials), which a rotating job may rewrite while the server runs.
// Nothing here writes a key to the log or into an exception's text.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirrovane {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty for long-term keys

    friend bool operator==(const Credentials&, const Credentials&) = default;
};

// An environment variable's value, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The shared credentials file and the profile in it.
struct SharedCredentialsFile {
    std::filesystem::path path;
    std::string profile;
};

// The file and profile the AWS tools take: AWS_SHARED_CREDENTIALS_FILE, else .aws/credentials
// in the home folder (HOME; USERPROFILE on Windows); AWS_PROFILE, else "default". Nothing when
// no file is named and there is no home folder.
std::optional<SharedCredentialsFile> shared_credentials_file(const Environment& environment);

// The profile's keys in the INI text of a credentials file: aws_access_key_id,
// aws_secret_access_key and aws_session_token in the section [profile]. Nothing when the
// profile has no key id or no secret.
std::optional<Credentials> credentials_in_ini(std::string_view text, std::string_view profile);

// Whether the store's error code says that it refused this server's keys or clock: a retry
// may succeed once the keys are read again, or the clock is set right.
bool refuses_credentials(std::string_view store_error_code);

// The keys in a shared credentials file, read again when the file changes (looked at no more
// than every `look_every`) and at the next request after the store refused them. Safe to share
// between threads.
struct CredentialsFromFile {
    // Reads the file once. Throws std::runtime_error with one line when it cannot be read or
    // holds no keys for the profile.
    explicit CredentialsFromFile(SharedCredentialsFile file,
                                 std::chrono::milliseconds look_every = std::chrono::seconds(2));
    ~CredentialsFromFile();

    struct State;  // see credentials.cpp
    std::unique_ptr<State> state;
};

// The keys to sign a request with now. A file that cannot be read, or that holds no keys (a
// job halfway through rewriting it), leaves the keys last read in place until it changes again.
Credentials current_credentials(CredentialsFromFile& source);

// Tells the source that the store refused `used`: unless newer keys were read since, the
// next request reads the file again, changed or not.
void credentials_refused(CredentialsFromFile& source, const Credentials& used);

}  // namespace mirrovane
