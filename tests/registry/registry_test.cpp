#include "registry/registry.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path users = dir.path / "users.json";

    // The file as written, once its line ends were checked to be exactly the platform's and
    // turned into '\n' for comparison.
    std::string written() const {
        const std::string raw = read_file(users);
        std::string text;
        for (std::size_t i = 0; i < raw.size();) {
            if (raw.compare(i, LINE_END.size(), LINE_END) == 0) {
                text += '\n';
                i += LINE_END.size();
            } else {
                EXPECT_NE(raw[i], '\r') << "stray CR at " << i;
                EXPECT_NE(raw[i], '\n') << "bare LF at " << i;
                text += raw[i++];
            }
        }
        return text;
    }
};

TEST_F(RegistryTest, WritesTheExactFileForm) {
    register_device(users, "A17", "Ana", "Cam-2");
    register_device(users, "b\"\\/\t\x01\x7f", "J\xC3\xBCrgen \xF0\x9F\x93\xB7", "");
    EXPECT_EQ(written(),
              "{\n"
              "  \"users\": [\n"
              "    {\n"
              "      \"device_id\": \"A17\",\n"
              "      \"username\": \"Ana\",\n"
              "      \"device_label\": \"Cam-2\"\n"
              "    },\n"
              "    {\n"
              "      \"device_id\": \"b\\\"\\\\/\\t\\u0001\\u007f\",\n"
              "      \"username\": \"J\\u00fcrgen \\ud83d\\udcf7\",\n"
              "      \"device_label\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}");
    const std::vector<UserEntry> back = load_users(users);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].username, "J\xC3\xBCrgen \xF0\x9F\x93\xB7");
}

TEST_F(RegistryTest, UpdatesKnownDevicesWhereTheyStand) {
    register_device(users, "ABC", "first", "Cam-1");
    register_device(users, "abc", "other", "");
    register_device(users, "ABC", "second", "");  // an empty label keeps the stored one
    const std::vector<UserEntry> entries = load_users(users);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].device_id, "ABC");
    EXPECT_EQ(entries[0].username, "second");
    EXPECT_EQ(entries[0].device_label, "Cam-1");
    EXPECT_EQ(entries[1].device_id, "abc");
    register_device(users, "ABC", "second", "Cam-9");
    EXPECT_EQ(load_users(users)[0].device_label, "Cam-9");
}

TEST_F(RegistryTest, ConvertsTheIdListAndNormalisesOnTheNextWrite) {
    write_file(users, R"({"users": ["a", "b", "a"]})");
    register_device(users, "a", "Ana", "");
    EXPECT_EQ(written(),
              "{\n  \"users\": [\n"
              "    {\n      \"device_id\": \"a\",\n      \"username\": \"Ana\",\n      \"device_label\": \"\"\n    },\n"
              "    {\n      \"device_id\": \"b\",\n      \"username\": \"\",\n      \"device_label\": \"\"\n    }\n"
              "  ]\n}");

    write_file(users, R"({"users": [{"device_id": " ", "username": "x"}, {"device_id": " c ", "username": null,
                          "device_label": 5, "extra": 1}], "other": true})");
    save_users(users, load_users(users));
    EXPECT_EQ(written(),
              "{\n  \"users\": [\n"
              "    {\n      \"device_id\": \"c\",\n      \"username\": \"\",\n      \"device_label\": \"\"\n    }\n"
              "  ]\n}");

    save_users(users, {});
    EXPECT_EQ(written(), "{\n  \"users\": []\n}");
}

TEST_F(RegistryTest, ReadsMissingOrDamagedFilesAsEmpty) {
    EXPECT_TRUE(load_users(users).empty());
    for (const char* damaged : {"", "not json", "[1, 2]", "\xEF\xBB\xBF{\"users\": [\"a\"]}", "{\"users\": 7}"}) {
        SCOPED_TRACE(damaged);
        write_file(users, damaged);
        EXPECT_TRUE(load_users(users).empty());
    }
    write_file(users, R"({"devices": []})");
    EXPECT_TRUE(load_users(users).empty());
}

TEST_F(RegistryTest, KeepsAnUnreadableFileAsideBeforeReplacingIt) {
    write_file(users, "\xEF\xBB\xBF{\"users\": [\"precious\"]}");
    register_device(users, "new", "n", "");
    ASSERT_EQ(load_users(users).size(), 1u);
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        if (entry.path().filename().string().rfind("users.json.unreadable-", 0) != 0) continue;
        ++kept;
        EXPECT_EQ(read_file(entry.path()), "\xEF\xBB\xBF{\"users\": [\"precious\"]}");
    }
    EXPECT_EQ(kept, 1);
    // Nothing else is left behind: no temporary files of the atomic write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST_F(RegistryTest, ConcurrentRegistrationsLoseNoDevice) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) register_device(users, "dev-" + std::to_string(t * 10 + i), "u", "");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(load_users(users).size(), 80u);
}

TEST_F(RegistryTest, AFailedWriteIsPassedOn) {
    write_file(dir.path / "blocker", "x");
    EXPECT_THROW(register_device(dir.path / "blocker" / "users.json", "a", "a", ""), fs::filesystem_error);
}

}  // namespace
}  // namespace mirrovane::testing
