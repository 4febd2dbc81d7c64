// The server as a process: start-up, console, log file, stopping.

#include <regex>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "support/records_file.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

// What a finished run leaves to check: its exit status and the full text of both output streams.
struct ExitedRun {
    int status;
    std::string out, err;
};

// Starts the server installed in base and expects it to end by itself. If there is no exit status
// after 30 seconds, the result holds -1, which matches no status the tests expect. The output
// files are read only after the wait, when the process has written all it will.
ExitedRun run_until_exit(const fs::path& base, const std::vector<std::string>& environment = {}) {
    const fs::path exe = base / server_binary().filename();
    Process process = launch(exe, base, environment);
    const auto status = wait_for_exit(process, std::chrono::seconds(30));
    return {status.value_or(-1), read_file(process.out), read_file(process.err)};
}

TEST(StartUp, RefusesABadConfigurationOnStandardErrorWithoutLogs) {
    const struct {
        const char* config;  // nullptr: no config.json at all
        // A part of the message that is specific to this fault; the name config.json is checked
        // separately for all of them.
        const char* problem;
    } cases[] = {
        {nullptr, "cannot be opened"},
        {"{\"upload_root\": \"photos\"", "not valid JSON"},
        {"[\"photos\"]", "not a JSON object"},
        {"{\"port\": 5001}", "\"upload_root\" is missing"},
        {"{\"upload_root\": \"p\", \"port\": \"abc\"}", "\"port\" is not a whole number: \"abc\""},
        {"{\"upload_root\": \"p\", \"port\": true}", "\"port\" is not a whole number: true"},
        {"{\"upload_root\": \"p\", \"port\": \"5001.0\"}", "\"port\" is not a whole number"},
        {"{\"upload_root\": \"p\", \"upload_token\": \"short\"}", "\"upload_token\" must be a text of at least 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "no config.json");
        // A new folder for each case, so a logs folder made by one could not be blamed on the
        // next.
        TempDir base;
        // Installed with an empty text, so that the first case finds no config.json and the others
        // put their own in place next.
        install_server(base.path, "");
        if (c.config) write_file(base.path / "config.json", c.config);
        const ExitedRun run = run_until_exit(base.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // A single line end means the problem is told in one line, with nothing printed after it.
        EXPECT_EQ(count_of(run.err, server_eol()), 1u) << run.err;
        EXPECT_NE(run.err.find("config.json"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
        // The configuration has to be checked before logging starts, as a refusal may not leave
        // even an empty logs folder.
        EXPECT_FALSE(fs::exists(base.path / "logs"));
    }
}

TEST(StartUp, ServesHealthWritesTheConsoleLineAndLogsEachRequest) {
    RunningServer server;
    // The query carries an escaped carriage return. The log must show it as %0d, as it was sent;
    // decoded, it would put a control character into the log line.
    const HttpReply reply = server.get("/health?probe=1&x=%0d");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    EXPECT_NE(reply.headers.find("Content-Type: application/json"), std::string::npos);

    // The server has to end before its output and log are compared, because the last expected line
    // is written when it stops.
    EXPECT_EQ(stop_server(server.process), 0);
    EXPECT_EQ(read_file(server.process.out), "Mirrovane server starting on port " + std::to_string(server.port) + server_eol());
    EXPECT_EQ(read_file(server.process.err), "");

    const std::string log = server.log();
    const std::string eol = server_eol();
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    std::vector<std::string> lines = {
        stamp + R"( \| INFO \| mirrovane \| Logging initialized\. Level=INFO, LogFile=.*mirrovane_server\.log)",
        stamp + R"( \| INFO \| mirrovane \| Server running on port )" + std::to_string(server.port) + R"(\.\.\.)",
        stamp + R"( \| INFO \| mirrovane \| UPLOAD_ROOT = photos)",
        stamp + R"( \| INFO \| mirrovane \| Open file limit: (\d+|none known); at most \d+ connections)",
        stamp + R"( \| INFO \| mirrovane \| GET /health)",
        stamp + R"( \| INFO \| http \| 127\.0\.0\.1 GET /health\?probe=1&x=%0d 200 15 [0-9.]+ms)",
        stamp + R"( \| INFO \| mirrovane \| Server stopped.*)",
    };
    // Over TLS one more line is expected, directly after the one about logging, which is index 1.
    if (over_tls())
        lines.insert(lines.begin() + 1, stamp + R"( \| INFO \| mirrovane \| TLS certificate loaded from .*, valid until .*)");
    // regex_match has to cover the whole log, so an additional, missing or misplaced line fails
    // the test. A dot matches neither CR nor LF, so no .* can swallow a neighbouring line.
    std::string pattern;
    for (const auto& line : lines) pattern += line + eol;
    EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log;
}

TEST(StartUp, AnswersUnknownPathsAndMethodsWithJson) {
    RunningServer server;
    const HttpReply missing = server.get("/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"not found"})");
    // The further arguments go to curl, where -X replaces the method of the request.
    const HttpReply wrong_method = server.get("/health", {"-X", "DELETE"});
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.body, R"({"error":"method not allowed"})");
    // HTTP requires a 405 answer to name the methods the path does accept.
    EXPECT_NE(wrong_method.headers.find("Allow: GET"), std::string::npos) << wrong_method.headers;
}

TEST(StartUp, AcceptsAByteOrderMarkAndAPortWrittenAsText) {
    TempDir base;
    const int port = free_port();
    // The port is a text with spaces and a plus sign, such as " +5001 ", and must still be read as
    // a whole number, while the test of bad configurations has "5001.0" refused.
    install_server(base.path, "\xEF\xBB\xBF{\"upload_root\": \"photos\", \"port\": \" +" + std::to_string(port) + " \"}");
    Process process = launch(base.path / server_binary().filename(), base.path);
    ASSERT_TRUE(wait_until_listening(process, port));
    EXPECT_EQ(curl(port, "/health", {}, base.path).status, 200);
    EXPECT_EQ(stop_server(process), 0);
}

TEST(StartUp, RestartAppendsToTheLog) {
    TempDir base;
    const int port = free_port();
    install_server(base.path, "{\"upload_root\": \"photos\", \"port\": " + std::to_string(port) + "}");
    // Both runs share the folder and the port, so the second start also needs the port to be free
    // again after the first stop.
    for (int run = 0; run < 2; ++run) {
        Process process = launch(base.path / server_binary().filename(), base.path);
        ASSERT_TRUE(wait_until_listening(process, port));
        EXPECT_EQ(stop_server(process), 0);
    }
    // Two start lines prove that the second run opened the log for appending and did not empty it.
    EXPECT_EQ(count_of(log_of(base.path), "Logging initialized"), 2u);
}

TEST(StartUp, APortThatCannotBeOpenedIsLoggedAndEndsTheProcess) {
    const struct {
        const char* name;
        // Written into the JSON without quotes. Both values are whole numbers, so they pass the
        // configuration check and fail only when the port is to be opened.
        std::string port;
    } cases[] = {{"out of range", "70000"}, {"negative", "-1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        install_server(base.path, "{\"upload_root\": \"photos\", \"port\": " + c.port + "}");
        const ExitedRun run = run_until_exit(base.path);
        EXPECT_EQ(run.status, 1);
        // The failure comes after the start line on the console and after logging has begun. That
        // is why standard error stays empty here and the details are found in the log.
        EXPECT_EQ(run.out, "Mirrovane server starting on port " + c.port + server_eol());
        EXPECT_EQ(run.err, "");
        const std::string log = log_of(base.path);
        EXPECT_NE(log.find("Server running on port " + c.port + "..."), std::string::npos) << log;
        EXPECT_NE(log.find("| ERROR | mirrovane | Unhandled exception"), std::string::npos) << log;
    }
}

TEST(StartUp, APortInUseIsLoggedAndEndsTheProcess) {
    // Holds its port until the end of the test, so the second server, given the same number,
    // cannot open it.
    RunningServer first;
    TempDir base;
    install_server(base.path, "{\"upload_root\": \"photos\", \"port\": " + std::to_string(first.port) + "}");
    const ExitedRun run = run_until_exit(base.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(log_of(base.path).find("Unhandled exception"), std::string::npos);
}

TEST(StartUp, LogLevelComesFromTheEnvironment) {
    const struct {
        const char* value;
        bool initialized_line;
        // The level as the log line shows it, in capitals whatever the case of the variable. A
        // name such as verbose is shown as well and still lets INFO lines through.
        const char* level_shown;
        bool info_lines;
    } cases[] = {
        {"debug", true, "DEBUG", true},
        {"verbose", true, "VERBOSE", true},
        {"ERROR", false, "", false},
        {"NOTSET", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        RunningServer server("", {std::string("MIRROVANE_LOG_LEVEL=") + c.value});
        server.get("/health");
        // Stopped before the log is read, so that a line missing from it was never written and is
        // not merely late.
        ASSERT_EQ(stop_server(server.process), 0);
        const std::string log = server.log();
        EXPECT_EQ(log.find(std::string("Logging initialized. Level=") + c.level_shown + ", LogFile=") !=
                      std::string::npos,
                  c.initialized_line)
            << log;
        EXPECT_EQ(log.find("| INFO | mirrovane | GET /health") != std::string::npos, c.info_lines) << log;
    }
}

TEST(StartUp, NotsetStillWritesWarnings) {
    // The test of log levels shows that NOTSET drops INFO lines; this one shows that it does not
    // silence the log altogether. The value is in lower case here and in capitals there.
    RunningServer server("", {"MIRROVANE_LOG_LEVEL=notset"});
    // A request the server cannot parse draws a WARNING from the HTTP layer.
    server.get("/health", {"-H", "Content-Length: x"});
    ASSERT_EQ(stop_server(server.process), 0);
    EXPECT_NE(server.log().find("| WARNING | http |"), std::string::npos) << server.log();
}

TEST(UploadToken, UploadsWithoutItAreRefusedAndItIsNeverLogged) {
    // Has 19 characters, above the minimum of 16 that the configuration check demands.
    const std::string token = "s3cret-Upload-T0ken";
    RunningServer server(", \"upload_token\": \"" + token + "\"");
    write_file(server.base.path / "photo.jpg", "JPEG");
    // With -F curl sends a multipart form by POST, so the get calls below are uploads in spite of
    // their name.
    const std::vector<std::string> form{"-F", "project=P", "-F", "device_id=A", "-F", "file=@photo.jpg"};
    const struct {
        const char* name;
        // The wrong token differs from the right one in the case of its last letter only, so a
        // comparison that ignored case or stopped early would let it pass. The third case has the
        // right token but lacks the word Bearer.
        std::vector<std::string> headers;
    } refused[] = {
        {"no token", {}},
        {"wrong token", {"-H", "Authorization: Bearer s3cret-Upload-T0keN"}},
        {"the token without its scheme", {"-H", "Authorization: " + token}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.headers;
        args.insert(args.end(), form.begin(), form.end());
        const HttpReply reply = server.get("/upload", args);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
        // A 401 answer has to say which scheme it expects, and Bearer is the one that the accepted
        // upload below uses.
        EXPECT_NE(reply.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << reply.headers;
    }
    // Refused before anything was read: no device registered, no photo folder made.
    EXPECT_FALSE(fs::exists(server.base.path / "users.json"));
    EXPECT_FALSE(fs::exists(server.base.path / "photos"));
    // The token guards uploads only; a health probe is answered without one.
    EXPECT_EQ(server.get("/health").status, 200);

    // The same form with the right header succeeds, which shows that the refusals above were due
    // to the token and not to the form.
    std::vector<std::string> args{"-H", "Authorization: Bearer " + token};
    args.insert(args.end(), form.begin(), form.end());
    EXPECT_EQ(server.get("/upload", args).status, 200);
    EXPECT_TRUE(fs::exists(server.base.path / "users.json"));

    ASSERT_EQ(stop_server(server.process), 0);
    const std::string log = server.log();
    // Searches for the tail of the token, so a log that shows only part of it is caught too. The
    // wrong token ends in a capital N and does not match.
    EXPECT_EQ(log.find("T0ken"), std::string::npos) << log;
    EXPECT_NE(log.find("Uploads need the bearer token from config.json"), std::string::npos) << log;
    // One warning for each of the three refused uploads, and none for the accepted one.
    EXPECT_EQ(count_of(log, "| WARNING | http | 127.0.0.1 POST /upload refused: no valid bearer token"), 3u) << log;
}

}  // namespace
}  // namespace mirrovane::testing

namespace mirrovane::testing {
namespace {

TEST(StartUp, RemovesTemporaryFilesACrashLeftBehind) {
    TempDir base;
    const int port = free_port();
    const fs::path exe = install_server(base.path, "{\"upload_root\": \"photos\", \"port\": " + std::to_string(port) + "}");
    fs::create_directories(base.path / "photos" / "P");
    fs::create_directories(base.path / "tmp");
    // One unfinished upload directly in the photo folder and one temporary file beside users.json.
    const std::vector<fs::path> leftovers{base.path / "photos" / ".mirrovane-0123456789abcdef.part",
                                          base.path / ".users.json.0123456789abcdef.tmp"};
    // Ten bytes each, from which the byte count in the log line is worked out at the end.
    for (const auto& path : leftovers) write_file(path, "0123456789");
    // What is not ours stays: a photo, and a file that only looks like a leftover elsewhere.
    const std::vector<fs::path> kept{base.path / "photos" / "P" / ".mirrovane-0123456789abcdef.part",
                                     base.path / "photos" / "photo_1.jpg", base.path / "users.json.tmp"};
    // The first of these has the very name of a leftover but lies one folder deeper, so a clean-up
    // that descended into the photo folders would fail here.
    for (const auto& path : kept) write_file(path, "keep");
    std::vector<std::string> environment;
    // The OS's temporary folder is checked too; wine has its own idea of it.
    if (!server_is_windows_build()) {
        write_file(base.path / "tmp" / ".mirrovane-fedcba9876543210.part", "0123456789");
        // On POSIX systems TMPDIR names the temporary folder. Pointing it into base keeps the test
        // away from the real one, where files of other programs lie.
        environment.push_back("TMPDIR=" + (base.path / "tmp").string());
    }
    Process server = launch(exe, base.path, environment);
    ASSERT_TRUE(wait_until_listening(server, port));
    EXPECT_EQ(stop_server(server), 0);

    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    // Holds in both cases: either the file put there was removed, or none was put there.
    EXPECT_TRUE(fs::is_empty(base.path / "tmp"));
    // Two leftovers, or three with the one in the temporary folder; at ten bytes each the log must
    // report 20 or 30 bytes.
    const std::size_t removed = server_is_windows_build() ? 2 : 3;
    EXPECT_NE(log_of(base.path).find("| INFO | mirrovane | Removed " + std::to_string(removed) + " temporary files (" +
                                     std::to_string(removed * 10) + " bytes) left by an earlier run"),
              std::string::npos)
        << log_of(base.path);
}

TEST(StartUp, TakesTheRecordsOfAnEarlierVersionOnceAndRemovesTheirFile) {
    TempDir base;
    const int port = free_port();
    const fs::path exe = install_server(base.path, "{\"upload_root\": \"photos\", \"port\": " + std::to_string(port) + "}");
    // Builds one record as a line of JSON, ending in a line feed. Only the key and the time vary:
    // live is a minute old, while old is 8 days, or 691,200,000 ms, and so beyond the 604,800,000
    // ms of seven days.
    const auto line = [](const std::string& key, std::int64_t at_ms) {
        return "{\"device_id\":\"A\",\"key\":\"" + key + "\",\"fingerprint\":\"f\",\"at_ms\":" +
               std::to_string(at_ms) + ",\"answer\":{\"status\":\"ok\"}}\n";
    };
    // One live record and one past the default seven days.
    write_file(base.path / "idempotency.jsonl", line("live", now_ms() - 60'000) + line("old", now_ms() - 8 * 86'400'000LL));
    Process server = launch(exe, base.path);
    ASSERT_TRUE(wait_until_listening(server, port));
    EXPECT_EQ(stop_server(server), 0);
    // Without the file, a later start has nothing to import a second time.
    EXPECT_FALSE(fs::exists(base.path / "idempotency.jsonl"));
    // Only the live record was taken over; the expired one was left out at the import, and the log
    // line counts 1 as well.
    EXPECT_EQ(records_in(base.path / "idempotency.sqlite3", true), 1);
    EXPECT_NE(log_of(base.path).find("| INFO | mirrovane | Imported 1 records from idempotency.jsonl and removed it"),
              std::string::npos)
        << log_of(base.path);
}

}  // namespace
}  // namespace mirrovane::testing
