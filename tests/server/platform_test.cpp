// What differs between the platforms, checked end to end: where the server finds its files,
// how paths are joined, line ends and non-ASCII names. Runs against the Linux build and,
// through wine, against the Windows build.

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

bool every_line_ends_in_crlf(const std::string& text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r') return false;
    return true;
}

TEST(Platform, FilesBesideTheExecutableWhateverTheWorkingFolder) {
    TempDir base;
    TempDir elsewhere;
    const int port = free_port();
    const fs::path exe = install_server(base.path, R"({"upload_root": "photos", "port": )" + std::to_string(port) + "}");
    Process process = launch(exe, elsewhere.path);
    ASSERT_TRUE(wait_until_listening(process, port));
    const fs::path photo = elsewhere.path / "a.jpg";
    write_file(photo, "bytes");
    const HttpReply reply = curl(port, "/upload", {"-F", "project=P", "-F", "device_id=D", "-F", "file=@" + photo.string()},
                                 elsewhere.path);
    EXPECT_EQ(reply.status, 200) << reply.body;
    stop_server(process);
    EXPECT_TRUE(fs::exists(base.path / "logs" / "mirrovane_server.log"));
    EXPECT_TRUE(fs::exists(base.path / "users.json"));
    EXPECT_FALSE(fs::exists(elsewhere.path / "logs"));
    // A relative upload root is taken from the working folder.
    EXPECT_TRUE(fs::exists(elsewhere.path / "photos" / "P"));
    EXPECT_FALSE(fs::exists(base.path / "photos"));
}

TEST(Platform, UnicodeNamesBecomeExactlyThoseFolders) {
    RunningServer server;
    const fs::path photo = server.base.path / "a.jpg";
    write_file(photo, "bytes");
    const std::string project = "Baustelle S\xC3\xBC" "d";
    const std::string label = "Kamera-3 \xE2\x9C\x93";
    const HttpReply reply = server.get("/upload", {"-F", "project=" + project, "-F", "device_id=D", "-F",
                                                   "device_label=" + label, "-F", "file=@" + photo.string()});
    ASSERT_EQ(reply.status, 200) << reply.body;
    stop_server(server.process);

    // Checked from this side byte for byte: the OS holds the names as sent.
    const fs::path project_folder = server.base.path / "photos" / project;
    ASSERT_TRUE(fs::is_directory(project_folder));
    bool found = false;
    for (const auto& day : fs::directory_iterator(project_folder))
        found = found || day.path().filename().string().ends_with("_" + label);
    EXPECT_TRUE(found);

    const std::string users = read_file(server.base.path / "users.json");
    EXPECT_NE(users.find(R"("device_label": "Kamera-3 \u2713")"), std::string::npos) << users;
    EXPECT_NE(server.log().find("Saved file to: photos"), std::string::npos);
    EXPECT_EQ(every_line_ends_in_crlf(users), server_is_windows_build()) << users;
    EXPECT_EQ(every_line_ends_in_crlf(server.log()), server_is_windows_build());
}

TEST(Platform, WindowsJoinsWithBackslashesAndKeepsABareDriveAsWritten) {
    if (!server_is_windows_build()) GTEST_SKIP() << "Windows build only";
    // Under wine, Z: is the drive that holds the test's folder; "Z:" alone means the
    // working folder on that drive, and the join must not turn it into the drive's root.
    RunningServer server(R"(, "upload_root": "Z:")");
    const fs::path photo = server.base.path / "a.jpg";
    write_file(photo, "bytes");
    const HttpReply reply =
        server.get("/upload", {"-F", "project=P", "-F", "device_id=D", "-F", "file=@" + photo.string()});
    ASSERT_EQ(reply.status, 200) << reply.body << server.log();
    const std::string saved_as = nlohmann::json::parse(reply.body)["saved_as"];
    EXPECT_TRUE(std::regex_match(saved_as, std::regex(R"(Z:P\\\d{4}-\d\d-\d\d_D\\photo_\d+\.jpg)"))) << saved_as;
    std::size_t stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(server.base.path / "P")) stored += entry.is_regular_file();
    EXPECT_EQ(stored, 1u);
}

}  // namespace
}  // namespace mirrovane::testing
