/*
 * Checks how AWS keys get from a shared credentials file into use: parsing the INI text, choosing
 * the file and profile, and following changes while a source is alive. The first three tests call
 * functions on literal input, with environment variables served from a map, so they need neither
 * real files nor the process's own environment. The fixture tests write real files in a temporary
 * folder and drive one source through reads, rewrites and refusals. Their steps build on each
 * other, since what a source returns depends on the keys it took earlier.
 */
#include "store/credentials.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

// Writes a complete default profile without a session token, so it reads back as Credentials whose
// third field is empty.
std::string credentials_text(const std::string& key_id, const std::string& secret) {
    return "[default]\naws_access_key_id = " + key_id + "\naws_secret_access_key = " + secret + "\n";
}

TEST(CredentialsInIni, ReadsTheProfileAsTheAwsToolsDo) {
    const struct {
        const char* name;
        std::string text;
        std::string profile = "default";
        // Left out of a case, this stays nullopt: the text must then give no keys at all, not a
        // half-filled pair. An access key id with an empty secret, for example, counts as no keys.
        std::optional<Credentials> keys;
    } cases[] = {
        {.name = "plain", .text = "[default]\naws_access_key_id=AK\naws_secret_access_key=SK\n", .keys = Credentials{"AK", "SK", ""}},
        {.name = "token, blanks, CR LF and a byte-order mark",
         .text = "\xEF\xBB\xBF[default]\r\n  \r\naws_access_key_id = AK \r\naws_secret_access_key\t=\tS/K+k==\r\n"
                 "aws_session_token = T0k/en==\r\n",
         .keys = Credentials{"AK", "S/K+k==", "T0k/en=="}},
        {.name = "the named profile, not the default", .text = "[default]\naws_access_key_id=D\naws_secret_access_key=DS\n"
                                                             "[rotated]\naws_access_key_id=R\naws_secret_access_key=RS\n",
         .profile = "rotated", .keys = Credentials{"R", "RS", ""}},
        {.name = "names in any case, ':' as the delimiter, comments",
         .text = "# rotated by a job\n[default]\n; old: aws_access_key_id=OLD\nAWS_Access_Key_ID: AK\n"
                 "aws_secret_access_key: SK\n",
         .keys = Credentials{"AK", "SK", ""}},
        {.name = "an indented line continues a nested value",
         .text = "[default]\naws_access_key_id=AK\ns3 =\n  aws_secret_access_key = NESTED\naws_secret_access_key=SK\n",
         .keys = Credentials{"AK", "SK", ""}},
        {.name = "keys of another profile", .text = "[other]\naws_access_key_id=AK\naws_secret_access_key=SK\n"},
        {.name = "the config file's form names another profile",
         .text = "[profile rotated]\naws_access_key_id=AK\naws_secret_access_key=SK\n", .profile = "rotated"},
        {.name = "no secret", .text = "[default]\naws_access_key_id=AK\naws_session_token=T\n"},
        {.name = "an empty secret", .text = "[default]\naws_access_key_id=AK\naws_secret_access_key=\n"},
        {.name = "cut off before the secret's line", .text = "[default]\naws_access_key_id=AK\naws_secr"},
        {.name = "empty", .text = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(credentials_in_ini(c.text, c.profile), c.keys);
    }
}

TEST(SharedCredentialsFile, IsNamedByTheEnvironmentOrFoundInTheHomeFolder) {
    using Variables = std::map<std::string, std::string>;
    const struct {
        const char* name;
        Variables variables;
        // nullopt means that no file can be named, as when neither the home variable nor an
        // explicit file is set.
        std::optional<std::string> path;
        std::string profile = "default";
    } cases[] = {
        {"home", {{HOME_VARIABLE, "/home/ana"}}, to_utf8(to_path("/home/ana") / ".aws" / "credentials")},
        {"named file and profile", {{HOME_VARIABLE, "/home/ana"}, {"AWS_SHARED_CREDENTIALS_FILE", "/etc/m/keys"}, {"AWS_PROFILE", "photos"}},
         "/etc/m/keys", "photos"},
        {"empty values count as unset", {{HOME_VARIABLE, "/h"}, {"AWS_SHARED_CREDENTIALS_FILE", ""}, {"AWS_PROFILE", ""}},
         to_utf8(to_path("/h") / ".aws" / "credentials")},
        {"nowhere", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SharedCredentialsFile> file = shared_credentials_file([&](const char* name) -> std::optional<std::string> {
            // An unset variable gives nullopt but an empty one gives a present "", so the case
            // with empty values tests the function's own handling of them and not this lookup.
            const auto found = c.variables.find(name);
            if (found == c.variables.end()) return std::nullopt;
            return found->second;
        });
        // Stops the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(file.has_value(), c.path.has_value());
        if (!file) continue;
        EXPECT_EQ(to_utf8(file->path), *c.path);
        EXPECT_EQ(file->profile, c.profile);
    }
}

// Codes are matched in their exact case, so "expiredtoken" is not a refusal of the keys. Neither
// is "AccessDenied", nor an empty code.
TEST(RefusesCredentials, NamesTheCodesOfKeysTokensAndClocksRefused) {
    for (const char* code : {"ExpiredToken", "InvalidAccessKeyId", "SignatureDoesNotMatch", "RequestTimeTooSkewed",
                             "InvalidToken", "TokenRefreshRequired"}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(refuses_credentials(code));
    }
    for (const char* code : {"", "AccessDenied", "NoSuchBucket", "NoSuchKey", "PreconditionFailed", "expiredtoken"}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(refuses_credentials(code));
    }
}

// Members are initialised in the order declared, so the folder must stay above the file whose path
// is built from it.
struct CredentialsFile : ::testing::Test {
    TempDir dir;
    SharedCredentialsFile file{dir.path / "credentials", "default"};
    const Credentials first{"FIRSTKEY", "first-secret", ""};
    // Longer than the first pair by 7 characters in the id and 8 in the secret, so replacing one
    // with the other changes the file's size even if both writes get the same timestamp.
    const Credentials second{"SECONDKEYLONGER", "second-secret-longer", ""};

    void write(const Credentials& keys) { write_file(file.path, credentials_text(keys.access_key_id, keys.secret_access_key)); }
};

// A job rewrites the file while the server runs: the keys change with it, once it is looked
// at again.
TEST_F(CredentialsFile, IsReadAgainWhenItChanges) {
    write(first);
    // With an interval of zero each call may look at the file again, so the test needs no sleeps.
    CredentialsFromFile source(file, std::chrono::milliseconds(0));
    EXPECT_EQ(current_credentials(source), first);
    write(second);
    EXPECT_EQ(current_credentials(source), second);
    // Halfway through a rewrite there are no keys to take: the last ones sign meanwhile.
    write_file(file.path, "[default]\naws_access_key_id = THIRD\n");
    EXPECT_EQ(current_credentials(source), second);
    fs::remove(file.path);
    EXPECT_EQ(current_credentials(source), second);
    write(first);
    // Failed reads do not stop later ones: once the file is complete again, its keys replace those
    // kept meanwhile.
    EXPECT_EQ(current_credentials(source), first);
}

// Between looks the file is not even looked at, unless the store refused the keys in use:
// then the next request reads it, changed or not.
TEST_F(CredentialsFile, IsLookedAtEveryFewSecondsAtMostUnlessTheKeysWereRefused) {
    write(first);
    // An hour outlasts the test, so the passing of time cannot explain a new read; only the
    // refusal below can.
    CredentialsFromFile source(file, std::chrono::hours(1));
    write(second);
    EXPECT_EQ(current_credentials(source), first);
    credentials_refused(source, first);
    EXPECT_EQ(current_credentials(source), second);
    // A refusal of keys already replaced says nothing of the new ones.
    write(first);
    // The file now holds the first keys while the second are in use. Had this refusal counted, the
    // next call would read the file and return the first.
    credentials_refused(source, first);
    EXPECT_EQ(current_credentials(source), second);
}

TEST_F(CredentialsFile, WithoutKeysAtStartUpIsRefusedNamingTheFileAndProfile) {
    write_file(file.path, "[other]\naws_access_key_id=AK\naws_secret_access_key=TOPSECRETVALUE\n");
    try {
        // The constructor itself must throw when the profile has no keys, before anything asks for
        // them.
        CredentialsFromFile source(file);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(to_utf8(file.path)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("[default]"), std::string::npos) << e.what();
        // Here npos is the wanted result: the message must not quote the file's contents, even a
        // secret that belongs to another profile.
        EXPECT_EQ(std::string(e.what()).find("TOPSECRETVALUE"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace mirrovane::testing
