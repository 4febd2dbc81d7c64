/*
 * Exercises registering devices in a JSON users file and reading them back, on real files in a
 * temporary folder. The tests write, change or remove the file directly, call register_device or
 * save_users, and then compare the bytes on disk, the entries load_users returns or the other
 * files in the folder. Whether a call replaced the file is told by file identity: a hard link made
 * beforehand goes on naming the old file, so the two paths part once a new one is moved into
 * place. Several tests change the file between two registrations, so the second must work from
 * what is on disk and not from what the first one left in memory.
 */
#include "registry/registry.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

// GoogleTest constructs a new fixture for each test, so no test starts with the users file of
// another.
class RegistryTest : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir.path, so it must stay declared after dir: members are initialised in
    // the order of their declaration.
    fs::path users = dir.path / "users.json";

    // The file as written, once its line ends were checked to be exactly the platform's and
    // turned into '\n' for comparison.
    std::string written() const { return written(users); }
    // Takes a whole LINE_END at a time, so the checks below see only a CR or LF that is not part
    // of one. With "\r\n" as the line end, "a\r\nb" comes back as "a\nb", while "a\nb" reports a
    // bare LF at 1. The checks are EXPECT and not ASSERT because ASSERT cannot be used in a
    // function that returns a value.
    std::string written(const fs::path& path) const {
        const std::string raw = read_file(path);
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

    // Gives the file a second name that keeps naming these bytes if the file is replaced.
    static fs::path pin(const fs::path& path) {
        fs::path pinned = path;
        pinned += ".pinned";
        // Creating a hard link fails if the name is taken, and a test may pin the same path
        // several times. Removing a name that does not exist is no error.
        fs::remove(pinned);
        fs::create_hard_link(path, pinned);
        return pinned;
    }

    // The bytes of each users.json.unreadable-<ms> in the folder.
    std::vector<std::string> kept_aside() const {
        std::vector<std::string> kept;
        // rfind with position 0 can match at the start only, which makes it a prefix test.
        // Directory order is unspecified, so a test that expects more than one file here would
        // have to sort them first.
        for (const auto& entry : fs::directory_iterator(dir.path))
            if (entry.path().filename().string().rfind("users.json.unreadable-", 0) == 0)
                kept.push_back(read_file(entry.path()));
        return kept;
    }

    // Writes the file again in place with `from` replaced by `to` (as long), then sets its
    // modification time. The pause lets a coarse file system clock move on past the last write.
    static void edit_in_place(const fs::path& path, std::string_view from, std::string_view to,
                              fs::file_time_type modified) {
        std::string text = read_file(path);
        const std::size_t at = text.find(from);
        // A failed ASSERT leaves this helper only, not the test that called it; the test then goes
        // on and fails at its own comparison.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Taken before the write, so that the checks at the end can prove that neither the file's
        // identity nor its size gives the edit away.
        const FileIdentity before = file_identity(path);
        write_file(path, text);
        // Must follow the write, which itself moves the time. A caller that passes the file's
        // current time had it read before this function began, so the old time is put back.
        fs::last_write_time(path, modified);
        ASSERT_EQ(file_identity(path).file, before.file) << "not written in place";
        ASSERT_EQ(file_identity(path).size, before.size);
    }

    // Keeps the order of load_users, so comparing the result checks the order of the entries as
    // well as their presence.
    static std::vector<std::string> ids(const fs::path& path) {
        std::vector<std::string> found;
        for (const UserEntry& entry : load_users(path)) found.push_back(entry.device_id);
        return found;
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
    // Reading must undo the escapes, joining the surrogate pair into one four-byte character
    // again.
    const std::vector<UserEntry> back = load_users(users);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].username, "J\xC3\xBCrgen \xF0\x9F\x93\xB7");
}

TEST_F(RegistryTest, WritesALargeRegistryWhole) {
    // Far more than one write's worth of text, and one entry larger than that by itself.
    std::vector<UserEntry> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back({"dev-" + std::to_string(i), "user", "Cam"});
    entries[1234].username = std::string(200'000, 'u');
    save_users(users, entries);
    EXPECT_TRUE(read_file(users) == users_file_text(entries));  // no diff of 200 kB texts
    // One more device on top of the 3000 saved ones must give the same bytes as a text built from
    // all 3001 in one go.
    register_device(users, "last", "l", "");
    entries.push_back({"last", "l", ""});
    EXPECT_TRUE(read_file(users) == users_file_text(entries));
}

TEST_F(RegistryTest, EveryWriteLeavesTheTextOfAllEntries) {
    // New devices extend the text of the last write; a changed name makes it anew.
    std::vector<UserEntry> expected;
    // Keeps a plain model of the registry beside the file: an unknown id goes to the end, a known
    // one gets its new name in place. Comparing after each step matters, since a later complete
    // rewrite would hide a badly extended text.
    const auto check = [&](const std::string& id, const std::string& username) {
        register_device(users, id, username, "");
        const auto known = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.device_id == id; });
        if (known == expected.end()) expected.push_back({id, username, ""});
        else known->username = username;
        EXPECT_TRUE(read_file(users) == users_file_text(expected)) << read_file(users);
    };
    // The rename of a falls between additions, so d and e extend a text that was made anew and not
    // only one that had itself been extended.
    for (const auto& [id, username] : std::vector<std::pair<std::string, std::string>>{
             {"a", "first"}, {"b", "u"}, {"c", "u"}, {"a", "renamed"}, {"d", "u"}, {"e", "u"}})
        check(id, username);
}

TEST_F(RegistryTest, UpdatesKnownDevicesWhereTheyStand) {
    register_device(users, "ABC", "first", "Cam-1");
    // Ids are compared with case, so abc is a second device beside ABC.
    register_device(users, "abc", "other", "");
    register_device(users, "ABC", "second", "");  // an empty label keeps the stored one
    const std::vector<UserEntry> entries = load_users(users);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].device_id, "ABC");
    EXPECT_EQ(entries[0].username, "second");
    EXPECT_EQ(entries[0].device_label, "Cam-1");
    EXPECT_EQ(entries[1].device_id, "abc");
    // The name is the same this time; a label that is not empty is enough to change the stored
    // entry.
    register_device(users, "ABC", "second", "Cam-9");
    EXPECT_EQ(load_users(users)[0].device_label, "Cam-9");
}

TEST_F(RegistryTest, ConvertsTheIdListAndNormalisesOnTheNextWrite) {
    // Three elements become two entries: the second a is dropped, and b is kept with empty fields
    // although only a is registered.
    write_file(users, R"({"users": ["a", "b", "a"]})");
    register_device(users, "a", "Ana", "");
    EXPECT_EQ(written(),
              "{\n  \"users\": [\n"
              "    {\n      \"device_id\": \"a\",\n      \"username\": \"Ana\",\n      \"device_label\": \"\"\n    },\n"
              "    {\n      \"device_id\": \"b\",\n      \"username\": \"\",\n      \"device_label\": \"\"\n    }\n"
              "  ]\n}");

    // The first id is blank once trimmed, so its entry is dropped. The second becomes c, its null
    // and its number turn into empty texts, and the keys extra and other do not survive the next
    // write.
    write_file(users, R"({"users": [{"device_id": " ", "username": "x"}, {"device_id": " c ", "username": null,
                          "device_label": 5, "extra": 1}], "other": true})");
    save_users(users, load_users(users));
    EXPECT_EQ(written(),
              "{\n  \"users\": [\n"
              "    {\n      \"device_id\": \"c\",\n      \"username\": \"\",\n      \"device_label\": \"\"\n    }\n"
              "  ]\n}");

    // An empty list is written as [] on the line of its key, without a line break between the
    // brackets.
    save_users(users, {});
    EXPECT_EQ(written(), "{\n  \"users\": []\n}");
}

TEST_F(RegistryTest, ReadsMissingOrDamagedFilesAsEmpty) {
    EXPECT_TRUE(load_users(users).empty());
    // Covers an empty file, text that is no JSON, a document that is no object, a byte order mark
    // before otherwise good JSON, and a users value that is no list. None of them may throw.
    for (const char* damaged : {"", "not json", "[1, 2]", "\xEF\xBB\xBF{\"users\": [\"a\"]}", "{\"users\": 7}"}) {
        SCOPED_TRACE(damaged);
        write_file(users, damaged);
        EXPECT_TRUE(load_users(users).empty());
    }
    write_file(users, R"({"devices": []})");
    EXPECT_TRUE(load_users(users).empty());
}

TEST_F(RegistryTest, KeepsAnUnreadableFileAsideBeforeReplacingIt) {
    // The byte order mark alone makes this file unreadable, yet a person could still recover the
    // id from it, so its bytes must not be lost.
    write_file(users, "\xEF\xBB\xBF{\"users\": [\"precious\"]}");
    register_device(users, "new", "n", "");
    ASSERT_EQ(load_users(users).size(), 1u);
    // The copy must match byte for byte, mark included. Together with users.json it makes up the
    // two files counted below.
    EXPECT_EQ(kept_aside(), std::vector<std::string>{"\xEF\xBB\xBF{\"users\": [\"precious\"]}"});
    // Nothing else is left behind: no temporary files of the atomic write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST_F(RegistryTest, WritesOnlyWhenTheBytesWouldChange) {
    register_device(users, "A", "Ana", "Cam");
    // The rows run in order on one file, each starting from what the rows before it left. Bob is
    // new in the third row and causes a write; the last row repeats what is stored by then and
    // causes none.
    const struct {
        const char *device_id, *username, *device_label;
        bool rewrites;
    } cases[] = {
        {"A", "Ana", "Cam", false},
        {"A", "Ana", "", false},  // an empty label keeps the stored one
        {"A", "Bob", "", true},
        {"A", "Bob", "Cam-2", true},
        {"B", "Ana", "", true},
        {"B", "Ana", "", false},
        {"A", "Bob", "Cam-2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device_id) + " " + c.username + " " + c.device_label);
        const fs::path pinned = pin(users);
        const auto modified = fs::last_write_time(users);
        register_device(users, c.device_id, c.username, c.device_label);
        // equivalent compares the files' identity and not their content, so it also notices a file
        // replaced by one with the same bytes.
        EXPECT_EQ(!fs::equivalent(users, pinned), c.rewrites);
        // The link cannot show a write made in place, because both names would still lead to the
        // same file. The unchanged time covers that case.
        if (!c.rewrites) {
            EXPECT_EQ(fs::last_write_time(users), modified);
        }
    }
    EXPECT_EQ(written(),
              "{\n  \"users\": [\n"
              "    {\n      \"device_id\": \"A\",\n      \"username\": \"Bob\",\n      \"device_label\": \"Cam-2\"\n    },\n"
              "    {\n      \"device_id\": \"B\",\n      \"username\": \"Ana\",\n      \"device_label\": \"\"\n    }\n"
              "  ]\n}");
}

TEST_F(RegistryTest, RewritesAFileNotInTheWrittenFormEvenWhenNothingChanges) {
    // Each file holds device a and device b, in some other form; registering b again changes
    // no entry.
    const struct {
        const char* form;
        std::string bytes;
        // The name a must have afterwards: u from the first of its repeated entries and not x from
        // the later one, or empty where the file held ids only.
        const char* username_of_a;
        bool rewrites;
    } cases[] = {
        {"repeated ids, the first wins",
         R"({"users": [{"device_id": "a", "username": "u"}, {"device_id": "b"}, {"device_id": "a", "username": "x"}]})",
         "u", true},
        {"untrimmed", R"({"users": [{"device_id": " a ", "username": " u "}, {"device_id": "b\t"}]})", "u", true},
        {"ids only", R"({"users": ["a", "b", "a"]})", "", true},
        {"compact",
         R"({"users":[{"device_id":"a","username":"u","device_label":""},)"
         R"({"device_id":"b","username":"","device_label":""}]})",
         "u", true},
        {"as written", users_file_text({{"a", "u", ""}, {"b", "", ""}}), "u", false},
    };
    // Each form gets a path of its own, so nothing remembered about one file can carry over to the
    // next.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].form);
        const fs::path path = dir.path / ("users-" + std::to_string(i) + ".json");
        write_file(path, cases[i].bytes);
        const fs::path pinned = pin(path);
        register_device(path, "b", "", "");
        EXPECT_EQ(!fs::equivalent(path, pinned), cases[i].rewrites);
        // The result is the same form for each row; for the last one it equals the bytes the file
        // started with.
        EXPECT_EQ(read_file(path), users_file_text({{"a", cases[i].username_of_a, ""}, {"b", "", ""}}));
    }
}

TEST_F(RegistryTest, SeesWhatOthersDidToTheFileBetweenRegistrations) {
    const fs::path backup = dir.path / "backup.json";
    register_device(users, "A", "Ana", "");
    // Copied while A is the only entry, so restoring it later takes away all the devices added
    // since.
    fs::copy_file(users, backup);
    const struct {
        const char* change;
        std::function<void()> make;
        const char* device_id;
        // The ids in file order once the step's device is registered. The steps build on one
        // another, so moving or removing a row changes the lists of those after it.
        std::vector<std::string> expected;
    } steps[] = {
        {"nothing", [] {}, "B", {"A", "B"}},
        {"an entry added in place",
         [&] { write_file(users, users_file_text({{"A", "Ana", ""}, {"B", "", ""}, {"Op", "edit", ""}})); },
         "C", {"A", "B", "Op", "C"}},
        // Same size in place: one with a newer time, one with its time put back (touch -r).
        {"an entry renamed in place, newer time",
         [&] { edit_in_place(users, "\"Op\"", "\"Oq\"", fs::last_write_time(users) + std::chrono::seconds(1)); },
         "X", {"A", "B", "Oq", "C", "X"}},
        {"an entry renamed in place, time put back",
         [&] { edit_in_place(users, "\"Oq\"", "\"Or\"", fs::last_write_time(users)); },
         "Y", {"A", "B", "Or", "C", "X", "Y"}},
        {"a backup restored", [&] { fs::copy_file(backup, dir.path / "restored"); fs::rename(dir.path / "restored", users); },
         "D", {"A", "D"}},
        {"removed", [&] { fs::remove(users); }, "E", {"E"}},
        // The device is known and sends nothing new, yet the file must come back.
        {"removed again", [&] { fs::remove(users); }, "E", {"E"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        register_device(users, step.device_id, "u", "");
        EXPECT_EQ(ids(users), step.expected);
    }
}

TEST_F(RegistryTest, KeepsAsideAFileDamagedAfterItWasRead) {
    register_device(users, "old", "o", "");
    // Neither the list nor the object is closed, so the text cannot be parsed although the id in
    // it is plain to see.
    write_file(users, "{\"users\": [\"precious\"");
    register_device(users, "old", "o", "");  // nothing new to write, but the file is damaged
    // The damaged file's id is not taken over as a device; it lives on only in the copy kept
    // aside.
    EXPECT_EQ(ids(users), std::vector<std::string>{"old"});
    EXPECT_EQ(kept_aside(), std::vector<std::string>{"{\"users\": [\"precious\""});
}

TEST_F(RegistryTest, ConcurrentRegistrationsLoseNoDevice) {
    std::vector<std::thread> threads;
    // Thread t registers the ids from t * 10 to t * 10 + 9, so the eight threads cover dev-0 to
    // dev-79 without overlap. If two of them read the same state and wrote one after the other,
    // the count would fall below 80.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) register_device(users, "dev-" + std::to_string(t * 10 + i), "u", "");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(load_users(users).size(), 80u);
}

TEST_F(RegistryTest, AFailedWriteIsPassedOn) {
    // A plain file stands where the path needs a folder, so the write fails whatever rights the
    // test runs with, unlike in a folder that is merely read-only.
    write_file(dir.path / "blocker", "x");
    EXPECT_THROW(register_device(dir.path / "blocker" / "users.json", "a", "a", ""), fs::filesystem_error);
}

}  // namespace
}  // namespace mirrovane::testing
