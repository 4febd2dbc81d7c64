// A real resumable-upload client (tus-js-client, run by Node from tests/clients) against the
// server, through a proxy that drops the connection in the middle of the photo.

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server.hpp"

namespace mirrovane::testing {
namespace {

const fs::path NODE = MIRROVANE_NODE;
const fs::path CLIENTS = MIRROVANE_TESTS_DIR "/clients";
constexpr std::size_t MIB = 1024 * 1024;
constexpr std::string_view TOKEN = "resumable-token-0123456789";

struct ClientRun {
    std::optional<int> exit_status;
    std::string out;
    std::string err;
};

// Runs tests/clients/resumable_upload.mjs with its JSON argument; the client starts its own
// cutting proxy in front of the server.
ClientRun run_client(const RunningServer& server, const nlohmann::json& arguments) {
    static int runs = 0;
    const fs::path capture = server.base.path / ("client-" + std::to_string(++runs));
    std::vector<std::string> environment;
    if (over_tls()) environment.push_back("NODE_EXTRA_CA_CERTS=" + test_ca().ca.string());
    Process client = start_process({NODE.string(), (CLIENTS / "resumable_upload.mjs").string(), arguments.dump()},
                                   CLIENTS, environment, capture);
    ClientRun run{.exit_status = wait_for_exit(client, std::chrono::seconds(120))};
    run.out = read_file(client.out);
    run.err = read_file(client.err);
    return run;
}

std::string random_photo(std::size_t size) {
    std::mt19937_64 engine(size);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint64_t word = engine();
        std::memcpy(bytes.data() + at, &word, 8);
    }
    return bytes;
}

// The photo_* files the server stored under its upload root.
std::vector<fs::path> stored_photos(const RunningServer& server) {
    std::vector<fs::path> found;
    for (const std::string& file : files_under(server.base.path / "photos"))
        if (fs::path(file).filename().string().starts_with("photo_")) found.push_back(server.base.path / "photos" / file);
    return found;
}

struct Protocol {
    std::string name;
    // The drafts answer the request that completes the upload with POST /upload's answer;
    // tus answers it 204 and gives the same answer to a GET of the upload's URL.
    bool answers_on_completion;
    // Where and how curl begins an upload in this protocol, as the client would.
    std::string endpoint;
    std::vector<std::string> creation_headers;
};

void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.name; }

const Protocol PROTOCOLS[] = {
    {.name = "tus-v1", .answers_on_completion = false, .endpoint = "/files/",
     .creation_headers = {"Tus-Resumable: 1.0.0"}},
    {.name = "ietf-draft-03", .answers_on_completion = true, .endpoint = "/upload",
     .creation_headers = {"Upload-Draft-Interop-Version: 5", "Upload-Complete: ?0"}},
    {.name = "ietf-draft-05", .answers_on_completion = true, .endpoint = "/upload",
     .creation_headers = {"Upload-Draft-Interop-Version: 6", "Upload-Complete: ?0"}},
};

struct ResumableClient : ::testing::TestWithParam<Protocol> {
    void SetUp() override {
        ASSERT_TRUE(fs::exists(NODE)) << "Node.js not found (" << NODE.string() << "): scripts/test.sh installs it";
        ASSERT_TRUE(fs::exists(CLIENTS / "node_modules" / "tus-js-client" / "package.json"))
            << "tus-js-client is not installed: run `npm ci` in " << CLIENTS.string()
            << " (scripts/test.sh does)";
    }

    nlohmann::json arguments(const RunningServer& server, const fs::path& photo) const {
        return {{"base", base_url(server.port)},
                {"protocol", GetParam().name},
                {"file", photo.string()},
                {"metadata", {{"project", "P"}, {"device_id", "A17"}, {"device_label", "Cam-2"},
                              {"filename", "IMG_0042.JPG"}}}};
    }
};

// Cut off as a dropped network leaves it: both ends closed, or (silent) the server's end left
// open, so that the server still holds the upload when the client asks for its offset.
TEST_P(ResumableClient, APhotoCutOffTwiceIsResumedWhereItStoppedAndStoredOnce) {
    const std::string photo_bytes = random_photo(24 * MIB);
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "cut without the server knowing" : "cut at both ends");
        RunningServer server;
        const fs::path photo = server.base.path / "IMG_0042.JPG";
        write_file(photo, photo_bytes);
        nlohmann::json args = arguments(server, photo);
        args["cuts"] = {0.3, 0.7};
        args["silent_cuts"] = silent;

        const ClientRun run = run_client(server, args);
        ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
        const auto result = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(result.is_object()) << run.out;
        EXPECT_EQ(result["cuts"], 2) << run.err;
        // Each cut may cost what was in flight, never a new start.
        const std::size_t forwarded = result["bytes_forwarded"];
        EXPECT_LE(forwarded, photo_bytes.size() + MIB) << run.err;
        RecordProperty(silent ? "bytes_forwarded_silent" : "bytes_forwarded", std::to_string(forwarded));

        const std::vector<fs::path> stored = stored_photos(server);
        ASSERT_EQ(stored.size(), 1u) << run.err;
        EXPECT_EQ(stored[0].parent_path().parent_path(), server.base.path / "photos" / "P");
        EXPECT_EQ(std::distance(fs::directory_iterator(stored[0].parent_path()), fs::directory_iterator()), 1)
            << "the day folder holds more than the photo";
        EXPECT_TRUE(read_file(stored[0]) == photo_bytes) << "the stored photo differs from the one sent";

        nlohmann::json answer = result["response_body"];
        if (!GetParam().answers_on_completion) {
            const std::string url = result["url"];
            const HttpReply reply = server.get(url.substr(url.find("/files/")));
            ASSERT_EQ(reply.status, 200) << reply.body;
            answer = nlohmann::json::parse(reply.body, nullptr, false);
        }
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        const nlohmann::json expected = {{"status", "ok"}, {"project", "P"}, {"device_id", "A17"},
                                         {"device_label", "Cam-2"}, {"saved_as", answer.value("saved_as", "")}};
        EXPECT_EQ(answer, expected);
        EXPECT_EQ(local_path(server.base.path, answer.value("saved_as", "")), stored[0]);
    }
}

TEST_P(ResumableClient, OnlyAClientSendingTheUploadTokenGetsThrough) {
    RunningServer server(", \"upload_token\": \"" + std::string(TOKEN) + "\"");
    const fs::path photo = server.base.path / "IMG_0042.JPG";
    write_file(photo, random_photo(2 * MIB));
    nlohmann::json args = arguments(server, photo);
    // Cut once, so that the requests that resume it must carry the token too.
    args["cuts"] = {0.5};

    const ClientRun refused = run_client(server, args);
    EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("response code: 401"), std::string::npos) << refused.err;

    // An upload begun with the token and taken up by a client without it: the offset and
    // the bytes are refused as the beginning was.
    std::vector<std::string> creation = {"-X", "POST", "-H", "Authorization: Bearer " + std::string(TOKEN), "-H",
                                         "Upload-Length: " + std::to_string(fs::file_size(photo)), "-H",
                                         // project P, device_id A17, filename IMG_0042.JPG
                                         "Upload-Metadata: project UA==,device_id QTE3,filename SU1HXzAwNDIuSlBH"};
    for (const std::string& header : GetParam().creation_headers) creation.insert(creation.end(), {"-H", header});
    const HttpReply created = server.get(GetParam().endpoint, creation);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::size_t location = created.headers.find("/files/");
    ASSERT_NE(location, std::string::npos) << created.headers;
    args["upload_url"] = base_url(server.port) +
                         created.headers.substr(location, created.headers.find('\r', location) - location);
    const ClientRun taken_up = run_client(server, args);
    EXPECT_EQ(taken_up.exit_status, 1) << taken_up.out << taken_up.err;
    EXPECT_NE(taken_up.err.find("response code: 401"), std::string::npos) << taken_up.err;
    EXPECT_EQ(stored_photos(server), std::vector<fs::path>{});
    args.erase("upload_url");

    args["token"] = TOKEN;
    const ClientRun accepted = run_client(server, args);
    ASSERT_EQ(accepted.exit_status, 0) << accepted.out << accepted.err;
    EXPECT_EQ(stored_photos(server).size(), 1u) << accepted.err;
}

INSTANTIATE_TEST_SUITE_P(Protocols, ResumableClient, ::testing::ValuesIn(PROTOCOLS),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace mirrovane::testing
