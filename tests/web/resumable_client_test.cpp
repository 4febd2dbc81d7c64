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

#include "support/resumable_client.hpp"
#include "support/server.hpp"

namespace mirrovane::testing {
namespace {

constexpr std::size_t MIB = 1024 * 1024;
constexpr std::string_view TOKEN = "resumable-token-0123456789";

// The photo_* files the server stored under its upload root.
std::vector<fs::path> stored_photos(const RunningServer& server) {
    std::vector<fs::path> found;
    for (const std::string& file : files_under(server.base.path / "photos"))
        if (fs::path(file).filename().string().starts_with("photo_")) found.push_back(server.base.path / "photos" / file);
    return found;
}

struct ResumableClient : ::testing::TestWithParam<Protocol> {
    void SetUp() override {
        const std::optional<std::string> missing = client_missing();
        ASSERT_FALSE(missing) << *missing;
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

        const ClientRun run = run_client(server.base.path, args);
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

    const ClientRun refused = run_client(server.base.path, args);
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
    const ClientRun taken_up = run_client(server.base.path, args);
    EXPECT_EQ(taken_up.exit_status, 1) << taken_up.out << taken_up.err;
    EXPECT_NE(taken_up.err.find("response code: 401"), std::string::npos) << taken_up.err;
    EXPECT_EQ(stored_photos(server), std::vector<fs::path>{});
    args.erase("upload_url");

    args["token"] = TOKEN;
    const ClientRun accepted = run_client(server.base.path, args);
    ASSERT_EQ(accepted.exit_status, 0) << accepted.out << accepted.err;
    EXPECT_EQ(stored_photos(server).size(), 1u) << accepted.err;
}

INSTANTIATE_TEST_SUITE_P(Protocols, ResumableClient, ::testing::ValuesIn(PROTOCOLS),
                         [](const ::testing::TestParamInfo<Protocol>& info) { return protocol_test_name(info.param); });

}  // namespace
}  // namespace mirrovane::testing
