/*
 * Checks how the text of config.json, together with environment variables, becomes a Settings
 * value or a refusal. The ReadSettings tests write a config.json into a temporary folder, hand
 * that folder to read_settings and compare the fields, or the text of the std::runtime_error that
 * refuses the file. Tests that depend on variables pass a callable that looks names up, in place
 * of the process's environment. The PortFromJson tests need no file, since port_from_json takes
 * JSON text directly, and the StoreSpace test fills a Settings by hand. Larger tests run a table
 * of cases, with SCOPED_TRACE naming the failing row.
 */
#include "server/settings.hpp"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

// A JSON number loses its fraction towards zero, so 8080.9 gives 8080 and -3.5 gives -3. A JSON
// string may have white space around the digits and a sign in front. Values too large for 64 bits
// stop at the int64 maximum instead of failing. The range of real ports is not enforced here:
// 70000 and -1 come back as they are.
TEST(PortFromJson, AcceptsWholeNumbersInTheirForms) {
    const struct {
        const char* json;
        std::int64_t port;
    } cases[] = {
        {"5001", 5001},          {"8080.9", 8080},        {"-3.5", -3},          {"\"5001\"", 5001},
        {"\" \\t5002\\n \"", 5002}, {"\"+80\"", 80},        {"\"-1\"", -1},         {"70000", 70000},
        {"1e300", std::numeric_limits<std::int64_t>::max()},
        {"\"99999999999999999999999\"", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(port_from_json(c.json), c.port);
    }
}

TEST(PortFromJson, RefusesEverythingElse) {
    for (const char* json : {"true", "null", "\"\"", "\"  \"", "\"5001.0\"", "\"0x10\"", "\"5 001\"", "\"+\"",
                             "[5001]", "{}", "\"\\uff15\""}) {
        SCOPED_TRACE(json);
        EXPECT_EQ(port_from_json(json), std::nullopt);
    }
}

TEST(ReadSettings, TakesTheKeysAndDerivesThePaths) {
    TempDir base;
    // The first three bytes are the UTF-8 byte order mark, which some editors put in front of the
    // text; reading must skip it. The backslashes are escaped twice, once for C++ and once for
    // JSON, so the file holds D:\\Fotos and the setting becomes D:\Fotos. The unknown key "other"
    // causes no refusal.
    write_file(base.path / "config.json", "\xEF\xBB\xBF{\"upload_root\": \"D:\\\\Fotos\", \"other\": 1}");
    const Settings settings = read_settings(base.path);
    EXPECT_EQ(settings.UPLOAD_ROOT, "D:\\Fotos");
    // The file gives no port, so this and the two numbers further down are the defaults.
    EXPECT_EQ(settings.PORT, 5001);
    EXPECT_EQ(settings.CONFIG_PATH, base.path / "config.json");
    EXPECT_EQ(settings.USERS_PATH, base.path / "users.json");
    EXPECT_EQ(settings.IDEMPOTENCY_PATH, base.path / "idempotency.sqlite3");
    EXPECT_EQ(settings.IDEMPOTENCY_DAYS, 7);
    EXPECT_EQ(settings.RESERVE_FREE_MIB, 64);
}

// A root of the wrong type does not stop the reading, unlike a missing one, which
// NamesTheFileAndTheProblem expects to be refused. UPLOAD_ROOT is then empty, while
// upload_root_shown keeps the value as JSON text for display, and the keys after it are still
// read.
TEST(ReadSettings, AnUploadRootThatIsNoTextPassesAndShowsAsJson) {
    TempDir base;
    write_file(base.path / "config.json", R"({"upload_root": 42, "port": "6000"})");
    const Settings settings = read_settings(base.path);
    EXPECT_EQ(settings.UPLOAD_ROOT, std::nullopt);
    EXPECT_EQ(settings.upload_root_shown, "42");
    EXPECT_EQ(settings.PORT, 6000);
}

TEST(ReadSettings, TakesIdempotencyDays) {
    TempDir base;
    write_file(base.path / "config.json", R"({"upload_root": "p", "idempotency_days": 30})");
    EXPECT_EQ(read_settings(base.path).IDEMPOTENCY_DAYS, 30);
}

TEST(ReadSettings, TakesTheFreeSpaceReserveFromNoneToOneTebibyte) {
    // Both ends of the range are accepted: 0 and the maximum, 1048576 MiB, which is 1 TiB. The
    // values just outside, -1 and 1048577, are among the refusals in NamesTheFileAndTheProblem.
    for (const std::int64_t mib : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4096}, MAX_RESERVE_FREE_MIB}) {
        SCOPED_TRACE(mib);
        TempDir base;
        write_file(base.path / "config.json", R"({"upload_root": "p", "reserve_free_mib": )" + std::to_string(mib) + "}");
        EXPECT_EQ(read_settings(base.path).RESERVE_FREE_MIB, mib);
    }
}

TEST(ReadSettings, TakesTheResumableKeysWithFractionsOfHours) {
    TempDir base;
    write_file(base.path / "config.json", R"({"upload_root": "p"})");
    const Settings defaults = read_settings(base.path);
    EXPECT_TRUE(defaults.RESUMABLE);
    EXPECT_EQ(defaults.RESUMABLE_HOURS, 24);
    EXPECT_EQ(defaults.RESUMABLE_MAX_MIB, 10240);
    // The same file is overwritten and read again, so this also depends on read_settings keeping
    // nothing from the call before.
    write_file(base.path / "config.json",
               R"({"upload_root": "p", "resumable": false, "resumable_hours": 0.25, "resumable_max_mib": 100})");
    const Settings set = read_settings(base.path);
    EXPECT_FALSE(set.RESUMABLE);
    // An exact comparison works because 0.25 has an exact binary form; a value such as 0.1 would
    // rest on both sides rounding alike.
    EXPECT_EQ(set.RESUMABLE_HOURS, 0.25);
    EXPECT_EQ(set.RESUMABLE_MAX_MIB, 100);
}

TEST(ReadSettings, TakesTheTlsFilesBelowTheConfigFolderUnlessAbsolute) {
    TempDir base;
    write_file(base.path / "config.json", R"({"upload_root": "p"})");
    // Without the keys the path must stay empty. Joining an empty text to the base folder would
    // give a path that is not empty and looks like a configured certificate.
    EXPECT_TRUE(read_settings(base.path).TLS_CERT_FILE.empty());
    const fs::path key = base.path / "elsewhere" / "key.pem";
    // The absolute path goes through dump() so that it arrives as a quoted JSON string with
    // backslashes escaped, which a Windows path needs. Neither file is created: reading the
    // settings only works out the paths and does not open them.
    write_file(base.path / "config.json", R"({"upload_root": "p", "tls_cert_file": "tls/chain.pem", "tls_key_file": )" +
                                              nlohmann::json(to_utf8(key)).dump() + "}");
    const Settings settings = read_settings(base.path);
    EXPECT_EQ(settings.TLS_CERT_FILE, base.path / "tls" / "chain.pem");
    EXPECT_EQ(settings.TLS_KEY_FILE, key);
}

// The file system the upload root will be on, before the root exists.
TEST(StoreSpace, IsThatOfTheNearestFolderThatExists) {
    TempDir base;
    Settings settings;
    EXPECT_EQ(store_space(settings), std::nullopt);  // no usable root
    // Neither "not" nor "yet" exists, so the search has to climb two levels to reach the temporary
    // folder.
    settings.UPLOAD_ROOT = to_utf8(base.path / "not" / "yet");
    const auto space = store_space(settings);
    ASSERT_TRUE(space);
    const fs::space_info expected = fs::space(base.path);
    // Only the capacity is compared, because free space can change between the two calls while
    // other programs write to the disk.
    EXPECT_EQ(space->capacity, expected.capacity);
    EXPECT_GT(space->capacity, 0u);
}

// Covers the refusals that name the file and the key. The value 18446744073709551615 is 2^64 - 1,
// which JSON can hold as an unsigned number but which would turn into -1 in a signed 64-bit
// integer, so it must be refused before any such conversion. For the hours, 1e300 is a valid
// number above 0 and is refused all the same, so there is an upper limit as well.
TEST(ReadSettings, NamesTheFileAndTheProblem) {
    const struct {
        const char* config;
        const char* message;
    } cases[] = {
        {"", "config.json: is not valid JSON: "},
        {"\"photos\"", "config.json: is not a JSON object"},
        {"{}", "config.json: \"upload_root\" is missing"},
        {R"({"upload_root": "p", "port": null})", "config.json: \"port\" is not a whole number: null"},
        {R"({"upload_root": "p", "port": "0x10"})", "config.json: \"port\" is not a whole number: \"0x10\""},
        {R"({"upload_root": "p", "idempotency_days": 0})", "config.json: \"idempotency_days\" is not a whole number"},
        {R"({"upload_root": "p", "idempotency_days": -3})", "config.json: \"idempotency_days\" is not a whole number"},
        {R"({"upload_root": "p", "idempotency_days": 1.5})", "config.json: \"idempotency_days\" is not a whole number"},
        {R"({"upload_root": "p", "idempotency_days": "7"})", "config.json: \"idempotency_days\" is not a whole number"},
        {R"({"upload_root": "p", "idempotency_days": 18446744073709551615})",
         "config.json: \"idempotency_days\" is not a whole number"},
        {R"({"upload_root": "p", "reserve_free_mib": -1})", "config.json: \"reserve_free_mib\" is not a whole number from 0 to 1048576"},
        {R"({"upload_root": "p", "reserve_free_mib": 1048577})", "config.json: \"reserve_free_mib\" is not a whole number"},
        {R"({"upload_root": "p", "reserve_free_mib": 64.5})", "config.json: \"reserve_free_mib\" is not a whole number"},
        {R"({"upload_root": "p", "reserve_free_mib": "64"})", "config.json: \"reserve_free_mib\" is not a whole number"},
        {R"({"upload_root": "p", "reserve_free_mib": 18446744073709551615})",
         "config.json: \"reserve_free_mib\" is not a whole number"},
        {R"({"upload_root": "p", "resumable": "yes"})", "config.json: \"resumable\" is not true or false"},
        {R"({"upload_root": "p", "resumable_hours": 0})", "config.json: \"resumable_hours\" is not a number above 0"},
        {R"({"upload_root": "p", "resumable_hours": -1.5})", "config.json: \"resumable_hours\" is not a number above 0"},
        {R"({"upload_root": "p", "resumable_hours": "24"})", "config.json: \"resumable_hours\" is not a number above 0"},
        {R"({"upload_root": "p", "resumable_hours": 1e300})", "config.json: \"resumable_hours\" is not a number above 0"},
        {R"({"upload_root": "p", "resumable_max_mib": 0})", "config.json: \"resumable_max_mib\" is not a whole number from 1"},
        {R"({"upload_root": "p", "resumable_max_mib": 1.5})", "config.json: \"resumable_max_mib\" is not a whole number"},
        {R"({"upload_root": "p", "tls_cert_file": "c.pem"})", "config.json: \"tls_cert_file\" is set without \"tls_key_file\""},
        {R"({"upload_root": "p", "tls_key_file": "k.pem"})", "config.json: \"tls_key_file\" is set without \"tls_cert_file\""},
        {R"({"upload_root": "p", "tls_cert_file": "", "tls_key_file": "k.pem"})", "config.json: \"tls_cert_file\" is empty"},
        {R"({"upload_root": "p", "tls_cert_file": "c.pem", "tls_key_file": 1})", "config.json: \"tls_key_file\" is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        TempDir base;
        write_file(base.path / "config.json", c.config);
        try {
            read_settings(base.path);
            // This records a failure without throwing, so it does not land in the catch below, and
            // the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the very start, so this is a test for a
            // prefix. The table may therefore leave off the end of a message, such as the JSON
            // parser's own words after "is not valid JSON: ".
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// Joins whole copies of the text, so a character of several bytes stays intact: sixteen copies of
// the two-byte a_umlaut make 32 bytes but 16 characters. A count of zero or less gives an empty
// string.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The length is counted in characters, not bytes, and leaving the key out differs from giving an
// empty text: the first yields an empty token, the second is refused. A number of sixteen digits
// is refused too, because only a JSON string counts.
TEST(ReadSettings, TakesAnUploadTokenOfSixteenCharactersOrMore) {
    const std::string a_umlaut = "\xC3\xA4";
    const struct {
        std::string token_json;  // the value of "upload_token", empty for none
        std::optional<std::string> token;  // what the settings hold; none when start-up is refused
    } cases[] = {
        {"", ""},
        {R"("0123456789abcdef")", "0123456789abcdef"},
        {'"' + repeated(a_umlaut, 16) + '"', repeated(a_umlaut, 16)},
        {R"("0123456789abcde")", std::nullopt},
        // Fifteen characters in thirty bytes: still too short.
        {'"' + repeated(a_umlaut, 15) + '"', std::nullopt},
        {R"("")", std::nullopt},
        {"1234567890123456", std::nullopt},
        {"null", std::nullopt},
        {R"(["0123456789abcdef"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token_json);
        TempDir base;
        // An empty token_json leaves the whole key out; the case of an empty token is written with
        // its quotes, as "" in JSON.
        const std::string token = c.token_json.empty() ? "" : ", \"upload_token\": " + c.token_json;
        write_file(base.path / "config.json", R"({"upload_root": "p")" + token + "}");
        try {
            const Settings settings = read_settings(base.path);
            // For a case that should be refused c.token holds nothing, which no token text equals,
            // so a wrong acceptance fails here without a separate check.
            EXPECT_EQ(settings.UPLOAD_TOKEN, c.token);
        } catch (const std::runtime_error& e) {
            // Catches the opposite mistake, a refusal where the table expects a token.
            EXPECT_EQ(c.token, std::nullopt) << e.what();
            EXPECT_STREQ(e.what(), "config.json: \"upload_token\" must be a text of at least 16 characters");
        }
    }
}

// The switch must be a real JSON boolean: the text "true", the number 1 and null are refused, and
// the message shows the offending value. The token follows the rule for the upload token, but its
// message does not repeat what was given.
TEST(ReadSettings, TakesTheMetricsSwitchAndItsToken) {
    const struct {
        std::string keys;  // added to the configuration
        // The default values let a row name only the fields that matter to it; a row without
        // .metrics expects the switch to be off.
        bool metrics = false;
        std::string token;
        std::string refusal;  // the one line start-up stops with; empty when accepted
    } cases[] = {
        {.keys = ""},
        {.keys = R"(, "metrics": true)", .metrics = true},
        {.keys = R"(, "metrics": false)"},
        {.keys = R"(, "metrics": true, "metrics_token": "0123456789abcdef")", .metrics = true,
         .token = "0123456789abcdef"},
        {.keys = R"(, "metrics": "true")", .refusal = R"(config.json: "metrics" is not true or false: "true")"},
        {.keys = R"(, "metrics": 1)", .refusal = R"(config.json: "metrics" is not true or false: 1)"},
        {.keys = R"(, "metrics": null)", .refusal = R"(config.json: "metrics" is not true or false: null)"},
        {.keys = R"(, "metrics": true, "metrics_token": "short-secret")",
         .refusal = R"(config.json: "metrics_token" must be a text of at least 16 characters)"},
        {.keys = R"(, "metrics": true, "metrics_token": 12345678901234567)",
         .refusal = R"(config.json: "metrics_token" must be a text of at least 16 characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        TempDir base;
        write_file(base.path / "config.json", R"({"upload_root": "p")" + c.keys + "}");
        try {
            const Settings settings = read_settings(base.path);
            // Reached only when the settings were accepted, so a row that expects a refusal fails
            // here.
            EXPECT_EQ(c.refusal, "");
            EXPECT_EQ(settings.METRICS, c.metrics);
            EXPECT_EQ(settings.METRICS_TOKEN, c.token);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.refusal);
        }
    }
}

// An object store as the upload root: where it is, who signs, and where photos wait. The
// environment stands in for the process's, so that the cases do not depend on the shell.
TEST(ReadSettings, TakesAnObjectStoreWithItsEndpointCredentialsAndSpool) {
    // The session token is there to show that credentials are taken as a set. In the second case
    // the keys in config.json win and the expected token is empty, not env-token, since a session
    // token is valid only with the keys it was issued with.
    const std::map<std::string, std::string> aws = {
        {"AWS_ACCESS_KEY_ID", "env-id"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}, {"AWS_SESSION_TOKEN", "env-token"}};
    const std::string in_config = R"(, "s3_access_key_id": "cfg-id", "s3_secret_access_key": "cfg-secret")";
    const struct {
        std::string name;
        std::string root;
        std::string keys;  // added to the configuration
        bool environment = true;
        // Only the region has a default here; the other texts are expected to be empty unless a
        // row names them. The prefix is either empty or ends in one slash: "site/a" becomes
        // "site/a/", "site//" becomes "site/", and a bare slash after the bucket gives no prefix.
        // The endpoint URL is kept as written, with its closing slash if it has one.
        std::string bucket, prefix, url, region = "us-east-1", key_id, secret, token;
        std::string spool = "spool";  // below the base folder
    } cases[] = {
        {.name = "bucket alone, credentials from the environment", .root = "s3://photos",
         .keys = R"(, "s3_endpoint": "http://127.0.0.1:7480")", .bucket = "photos", .url = "http://127.0.0.1:7480",
         .key_id = "env-id", .secret = "env-secret", .token = "env-token"},
        {.name = "prefix of several levels, keys in config.json win", .root = "s3://photos/site/a",
         .keys = R"(, "s3_endpoint": "https://s3.example.net/", "s3_region": "eu-central-1")" + in_config,
         .bucket = "photos", .prefix = "site/a/", .url = "https://s3.example.net/", .region = "eu-central-1",
         .key_id = "cfg-id", .secret = "cfg-secret"},
        {.name = "a slash at the end names no deeper level", .root = "s3://photos/site//",
         .keys = R"(, "s3_endpoint": "http://h:1", "spool_dir": "waiting/room")", .bucket = "photos",
         .prefix = "site/", .url = "http://h:1", .key_id = "env-id", .secret = "env-secret", .token = "env-token",
         .spool = "waiting/room"},
        {.name = "bucket and a bare slash", .root = "s3://b.1-x/", .keys = R"(, "s3_endpoint": "http://h:1")" + in_config,
         .environment = false, .bucket = "b.1-x", .url = "http://h:1", .key_id = "cfg-id", .secret = "cfg-secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        write_file(base.path / "config.json", R"({"upload_root": ")" + c.root + '"' + c.keys + "}");
        // A name that is not in the map, or a case with the environment switched off, answers with
        // an empty optional, as an unset variable would.
        const Settings settings = read_settings(base.path, [&](const char* name) -> std::optional<std::string> {
            const auto found = aws.find(name);
            if (!c.environment || found == aws.end()) return std::nullopt;
            return found->second;
        });
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(settings.BUCKET);
        const S3Bucket& bucket = *settings.BUCKET;
        EXPECT_EQ(settings.UPLOAD_ROOT, c.root);
        EXPECT_EQ(bucket.name, c.bucket);
        EXPECT_EQ(bucket.prefix, c.prefix);
        EXPECT_EQ(bucket.endpoint.url, c.url);
        EXPECT_EQ(bucket.endpoint.region, c.region);
        EXPECT_EQ(bucket.endpoint.access_key_id, c.key_id);
        EXPECT_EQ(bucket.endpoint.secret_access_key, c.secret);
        EXPECT_EQ(bucket.endpoint.session_token, c.token);
        EXPECT_EQ(settings.SPOOL_DIR, base.path / c.spool);
    }
}

// An environment of these variables alone.
Environment environment_of(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

// A package keeps the configuration, the state and the log in the system's folders for them;
// without the variables everything stays beside the program, as before.
TEST(ReadSettings, TakesItsFoldersFromTheEnvironmentOrElseBesideTheProgram) {
    TempDir base;
    const fs::path program = base.path / "program", etc = base.path / "etc", state = base.path / "state",
                   log = base.path / "log";
    // The port tells which config.json was read.
    const std::string keys = R"("upload_root": "s3://photos", "s3_endpoint": "http://h:1", )"
                             R"("s3_access_key_id": "k", "s3_secret_access_key": "s", "port": )";
    fs::create_directories(program);
    fs::create_directories(etc);
    // The shared text ends right after "port": so that each file is completed by its own number
    // and a closing brace.
    write_file(program / "config.json", "{" + keys + "1111}");
    write_file(etc / "config.json", "{" + keys + "2222}");
    using Variables = std::map<std::string, std::string>;
    const Variables all = {{"MIRROVANE_CONFIG_DIR", to_utf8(etc)},
                           {"MIRROVANE_STATE_DIR", to_utf8(state)},
                           {"MIRROVANE_LOG_DIR", to_utf8(log)}};
    // Each folder falls back on its own: setting one variable leaves the other two beside the
    // program. The log default is the subfolder "logs", while a folder given by the variable is
    // used as it is. The state and log folders are not created here, so reading must not require
    // them to exist.
    const struct {
        const char* name;
        Variables variables;
        std::int64_t port;
        fs::path state, log;
    } cases[] = {
        {"none", {}, 1111, program, program / "logs"},
        {"all three", all, 2222, state, log},
        {"empty ones count as none",
         {{"MIRROVANE_CONFIG_DIR", ""}, {"MIRROVANE_STATE_DIR", ""}, {"MIRROVANE_LOG_DIR", ""}},
         1111, program, program / "logs"},
        {"the state alone", {{"MIRROVANE_STATE_DIR", to_utf8(state)}}, 1111, state, program / "logs"},
        {"the log alone", {{"MIRROVANE_LOG_DIR", to_utf8(log)}}, 1111, program, log},
        {"the configuration alone", {{"MIRROVANE_CONFIG_DIR", to_utf8(etc)}}, 2222, program, program / "logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings settings = read_settings(program, environment_of(c.variables));
        EXPECT_EQ(settings.PORT, c.port);
        EXPECT_EQ(settings.CONFIG_PATH, (c.port == 2222 ? etc : program) / "config.json");
        EXPECT_EQ(settings.STATE_DIR, c.state);
        EXPECT_EQ(settings.USERS_PATH, c.state / "users.json");
        EXPECT_EQ(settings.IDEMPOTENCY_PATH, c.state / "idempotency.sqlite3");
        // This is why the configuration names an object store: with a plain folder as the root,
        // SPOOL_DIR stays empty, as AFolderRootIgnoresTheObjectStoreKeys checks.
        EXPECT_EQ(settings.SPOOL_DIR, c.state / "spool");
        EXPECT_EQ(settings.LOG_DIR, c.log);
    }
}

// Without keys in config.json or the environment, the shared credentials file's profile signs;
// keys from either of those come first, as the AWS tools take them.
TEST(ReadSettings, TakesTheSharedCredentialsFileLast) {
    TempDir base;
    write_file(base.path / "config.json", R"({"upload_root": "s3://photos", "s3_endpoint": "http://h:1"})");
    const fs::path file = base.path / "credentials";
    write_file(file, "[default]\naws_access_key_id=DEF\naws_secret_access_key=def-secret\n"
                     "[photos]\naws_access_key_id=FILE\naws_secret_access_key=file-secret\naws_session_token=tok\n");
    using Variables = std::map<std::string, std::string>;
    const Variables named = {{"AWS_SHARED_CREDENTIALS_FILE", to_utf8(file)}, {"AWS_PROFILE", "photos"}};
    const struct {
        const char* name;
        Variables variables;
        Credentials keys;
        bool from_file;
    } cases[] = {
        {"the file's profile", named, {"FILE", "file-secret", "tok"}, true},
        {"a key id alone in the environment", [&] {
             Variables v = named;
             // Half a pair does not count. With the secret missing, the environment is passed over
             // as a whole and the file's profile supplies the id, the secret and the token.
             v["AWS_ACCESS_KEY_ID"] = "ENV";
             return v;
         }(), {"FILE", "file-secret", "tok"}, true},
        {"the environment first", [&] {
             Variables v = named;
             v["AWS_ACCESS_KEY_ID"] = "ENV";
             // Now the pair is complete and wins over the file. The expected token is empty
             // because the environment sets none; the file's "tok" must not be mixed in.
             v["AWS_SECRET_ACCESS_KEY"] = "env-secret";
             return v;
         }(), {"ENV", "env-secret", ""}, false},
        {"the default profile in the home folder", {{HOME_VARIABLE, to_utf8(base.path / "home")}},
         {"DEF", "def-secret", ""}, true},
    };
    // The last case sets neither a file nor a profile name, so the file is looked for as
    // .aws/credentials below the home folder and its "default" section is used. The variable that
    // names the home folder differs by platform, hence HOME_VARIABLE.
    fs::create_directories(base.path / "home" / ".aws");
    fs::copy_file(file, base.path / "home" / ".aws" / "credentials");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings settings = read_settings(base.path, environment_of(c.variables));
        const S3Endpoint& endpoint = settings.BUCKET->endpoint;
        // A credentials pointer marks keys that come from the file and are fetched through
        // current_credentials; otherwise they stand in the endpoint itself. The check has to stop
        // the test on a mismatch, as the next line may dereference the pointer.
        ASSERT_EQ(endpoint.credentials != nullptr, c.from_file);
        const Credentials keys = c.from_file ? current_credentials(*endpoint.credentials)
                                             : Credentials{endpoint.access_key_id, endpoint.secret_access_key,
                                                           endpoint.session_token};
        EXPECT_EQ(keys, c.keys);
    }
    // A file that is named but absent, or a profile the file does not contain, leaves nothing to
    // sign with and must stop the reading.
    for (const Variables& none : {Variables{{"AWS_SHARED_CREDENTIALS_FILE", to_utf8(base.path / "missing")}},
                                  Variables{{"AWS_SHARED_CREDENTIALS_FILE", to_utf8(file)}, {"AWS_PROFILE", "absent"}}}) {
        EXPECT_THROW(read_settings(base.path, environment_of(none)), std::runtime_error);
    }
}

TEST(ReadSettings, AFolderRootIgnoresTheObjectStoreKeys) {
    TempDir base;
    write_file(base.path / "config.json", R"({"upload_root": "photos/s3://x", "s3_endpoint": 7, "spool_dir": 1})");
    const Settings settings = read_settings(base.path, [](const char*) { return std::nullopt; });
    EXPECT_FALSE(settings.BUCKET);
    EXPECT_EQ(settings.SPOOL_DIR, fs::path());
}

TEST(ReadSettings, RefusesAnObjectStoreItCannotUseWithoutShowingASecret) {
    const std::string endpoint = R"(, "s3_endpoint": "http://127.0.0.1:7480")";
    // The secret is a text that can be recognised, so that the loop below can search each message
    // for it.
    const std::string keys = R"(, "s3_access_key_id": "id", "s3_secret_access_key": "top-secret-value")";
    // A prefix level may not be empty, "." or "..", although extra slashes at the very end are
    // accepted, as the "site//" case above shows. An endpoint needs its scheme and may carry
    // neither a path nor a user name. One key without the other is refused even before the
    // environment is considered as a source.
    const struct {
        std::string root;
        std::string keys;
        std::string refusal;
    } cases[] = {
        {"s3://", endpoint + keys, R"(config.json: "upload_root" names no usable bucket: "s3://")"},
        {"s3://a b", endpoint + keys, R"(config.json: "upload_root" names no usable bucket: "s3://a b")"},
        {"s3://b/x/../y", endpoint + keys, R"(config.json: "upload_root" has a prefix that cannot name objects: "s3://b/x/../y")"},
        {"s3://b/x//y", endpoint + keys, R"(config.json: "upload_root" has a prefix that cannot name objects: "s3://b/x//y")"},
        {"s3://b/./y", endpoint + keys, R"(config.json: "upload_root" has a prefix that cannot name objects: "s3://b/./y")"},
        {"s3://b", keys, R"(config.json: "s3_endpoint" is missing: an object store as "upload_root" needs its URL)"},
        {"s3://b", R"(, "s3_endpoint": 7480)" + keys, R"(config.json: "s3_endpoint" is not a text)"},
        {"s3://b", R"(, "s3_endpoint": "127.0.0.1:7480")" + keys,
         R"(config.json: "s3_endpoint" is not an http:// or https:// URL of a host and port alone: "127.0.0.1:7480")"},
        {"s3://b", R"(, "s3_endpoint": "http://h:1/b")" + keys,
         R"(config.json: "s3_endpoint" is not an http:// or https:// URL of a host and port alone: "http://h:1/b")"},
        {"s3://b", R"(, "s3_endpoint": "http://u:p@h:1")" + keys,
         R"(config.json: "s3_endpoint" is not an http:// or https:// URL of a host and port alone: "http://u:p@h:1")"},
        {"s3://b", endpoint + R"(, "s3_region": "eu:x")" + keys, R"(config.json: "s3_region" is not a region name: "eu:x")"},
        {"s3://b", endpoint + R"(, "s3_secret_access_key": "top-secret-value")",
         R"(config.json: "s3_access_key_id" and "s3_secret_access_key" go together: give both or neither)"},
        {"s3://b", endpoint,
         R"(config.json: no credentials for the object store: set "s3_access_key_id" and "s3_secret_access_key", the environment's AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a profile in the shared credentials file (no AWS_SHARED_CREDENTIALS_FILE and no home folder))"},
        {"s3://b", endpoint + keys + R"(, "spool_dir": "")", R"(config.json: "spool_dir" is empty)"},
        {"s3://b", endpoint + keys + R"(, "spool_dir": ["x"])", R"(config.json: "spool_dir" is not a text)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + c.keys);
        TempDir base;
        write_file(base.path / "config.json", R"({"upload_root": ")" + c.root + '"' + c.keys + "}");
        try {
            // The empty environment keeps AWS variables or a home folder on the machine running
            // the test from supplying credentials, which would make the case without any pass as
            // accepted.
            read_settings(base.path, [](const char*) { return std::nullopt; });
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.refusal);
            EXPECT_EQ(std::string(e.what()).find("top-secret-value"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace mirrovane::testing
