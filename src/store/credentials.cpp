/*
 * Supplies the keys of one profile in the AWS shared credentials file and keeps them current while
 * the server runs. The environment settles path and profile, and the constructor must find usable
 * keys there or it throws. After that, callers get copies from memory: a call looks at the file's
 * identity once the interval has passed and parses the file again when that identity changed or
 * the store refused the keys in use. One mutex guards the shared state, and a failed reload leaves
 * the last good keys in place.
 */
#include "store/credentials.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/os.hpp"

namespace mirrovane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// A credentials file holds a few profiles; anything larger is not one.
constexpr std::size_t MAX_FILE_BYTES = 256 << 10;

// The codes S3 and its STS-issued tokens answer when the signature's keys, token or time are
// not accepted.
constexpr std::array<std::string_view, 6> CREDENTIALS_REFUSED = {
    "ExpiredToken",          "InvalidAccessKeyId",    "InvalidToken",
    "SignatureDoesNotMatch", "RequestTimeTooSkewed", "TokenRefreshRequired"};

std::string_view trimmed(std::string_view text) {
    // '\r' is included because lines are cut at '\n' alone, so a file with CRLF endings would
    // otherwise leave it on every value.
    constexpr std::string_view BLANK = " \t\r";
    const std::size_t first = text.find_first_not_of(BLANK);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANK) - first + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The file's keys for the profile; nothing when it is missing, unreadable or holds none.
std::optional<Credentials> read_keys(const SharedCredentialsFile& file) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(MAX_FILE_BYTES, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    // A file shorter than the buffer ends the read with eofbit and failbit, not badbit, so the
    // byte count tells how much text is real.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return credentials_in_ini(text, file.profile);
}

}  // namespace

struct CredentialsFromFile::State {
    SharedCredentialsFile file;
    std::chrono::milliseconds look_every;
    std::mutex lock;
    Credentials keys;
    FileIdentity seen;
    Clock::time_point looked_at;
    // Set by credentials_refused; it overrides both the interval and the identity comparison for
    // the next look.
    bool read_again = false;
};

using State = CredentialsFromFile::State;

// An empty variable counts as unset. Whether the file exists is not checked here, and nothing is
// returned only when neither a path nor a home folder is named.
std::optional<SharedCredentialsFile> shared_credentials_file(const Environment& environment) {
    SharedCredentialsFile file;
    const std::optional<std::string> profile = environment("AWS_PROFILE");
    file.profile = profile && !profile->empty() ? *profile : "default";
    if (const std::optional<std::string> named = environment("AWS_SHARED_CREDENTIALS_FILE"); named && !named->empty()) {
        file.path = to_path(*named);
        return file;
    }
    const std::optional<std::string> home = environment(HOME_VARIABLE);
    if (!home || home->empty()) return std::nullopt;
    file.path = to_path(*home) / ".aws" / "credentials";
    return file;
}

// Read as the AWS tools' INI reader reads it: sections in brackets, "name = value" or
// "name: value" with the name in any case, whole-line comments after '#' or ';'; an indented
// line continues a nested value, which no credentials key has.
std::optional<Credentials> credentials_in_ini(std::string_view text, std::string_view profile) {
    if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
    Credentials keys;
    bool in_profile = false;
    while (!text.empty()) {
        // The last line may lack a '\n': for "ab", find gives npos, end becomes 2, and the min
        // below removes 2 characters rather than 3.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view raw = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::string_view line = trimmed(raw);
        // Indentation is tested on raw, since trimming has already removed it from line.
        if (line.empty() || line[0] == '#' || line[0] == ';' || raw[0] == ' ' || raw[0] == '\t') continue;
        if (line[0] == '[') {
            const std::size_t close = line.rfind(']');
            // For "[default]" close is 8, so 7 characters from index 1 are compared, case and
            // inner spaces included. A header without ']' ends the current profile.
            in_profile = close != std::string_view::npos && line.substr(1, close - 1) == profile;
            continue;
        }
        // Only the first delimiter splits, so a value may itself contain '=' or ':'.
        const std::size_t delimiter = line.find_first_of("=:");
        if (!in_profile || delimiter == std::string_view::npos) continue;
        const std::string name = lower(trimmed(line.substr(0, delimiter)));
        const std::string_view value = trimmed(line.substr(delimiter + 1));
        if (name == "aws_access_key_id") keys.access_key_id = value;
        else if (name == "aws_secret_access_key") keys.secret_access_key = value;
        else if (name == "aws_session_token") keys.session_token = value;
    }
    // The session token is optional; when a name is repeated within the profile, the later value
    // has won.
    if (keys.access_key_id.empty() || keys.secret_access_key.empty()) return std::nullopt;
    return keys;
}

bool refuses_credentials(std::string_view store_error_code) {
    return std::find(CREDENTIALS_REFUSED.begin(), CREDENTIALS_REFUSED.end(), store_error_code) !=
           CREDENTIALS_REFUSED.end();
}

CredentialsFromFile::CredentialsFromFile(SharedCredentialsFile file, std::chrono::milliseconds look_every)
    : state(new State{std::move(file), look_every}) {
    // Taken before the read: if the file is replaced in between, the next look sees a different
    // identity and reads again.
    state->seen = file_identity(state->file.path);
    const std::optional<Credentials> keys = read_keys(state->file);
    if (!keys)
        throw std::runtime_error("the shared credentials file " + to_utf8(state->file.path) +
                                 " cannot be read or has no aws_access_key_id and aws_secret_access_key in [" +
                                 state->file.profile + "]");
    state->keys = *keys;
    state->looked_at = Clock::now();
}

CredentialsFromFile::~CredentialsFromFile() = default;

Credentials current_credentials(CredentialsFromFile& source) {
    State& state = *source.state;
    const std::lock_guard<std::mutex> hold(state.lock);
    const Clock::time_point now = Clock::now();
    if (!state.read_again && now - state.looked_at < state.look_every) return state.keys;
    state.looked_at = now;
    FileIdentity identity;
    try {
        identity = file_identity(state.file.path);
    } catch (const std::filesystem::filesystem_error&) {
        // Looked at again after the next interval; the keys last read still sign meanwhile.
        return state.keys;
    }
    if (!state.read_again && identity == state.seen) return state.keys;
    state.read_again = false;
    state.seen = identity;
    // A file caught without both keys changes nothing here; since its identity is already stored,
    // the next read waits for another change or a refusal.
    if (std::optional<Credentials> keys = read_keys(state.file)) state.keys = std::move(*keys);
    return state.keys;
}

void credentials_refused(CredentialsFromFile& source, const Credentials& used) {
    State& state = *source.state;
    const std::lock_guard<std::mutex> hold(state.lock);
    // A late refusal of keys that have since been replaced says nothing about the current ones, so
    // it forces no reload.
    if (used == state.keys) state.read_again = true;
}

}  // namespace mirrovane
