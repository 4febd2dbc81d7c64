#include "platform/os.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

TEST(JoinPath, InsertsTheSeparatorOnlyWhereNeeded) {
    const std::string sep(1, PATH_SEPARATOR);
    const struct {
        const char* left;
        const char* right;
        std::string joined;
    } cases[] = {
        {"photos", "Site 4", "photos" + sep + "Site 4"},
        {"", "Site 4", "Site 4"},
        {"/srv/photos/", "a", "/srv/photos/a"},
#ifdef _WIN32
        {"D:", "a", "D:a"},
        {"D:\\", "a", "D:\\a"},
        {"\\\\server\\share", "a", "\\\\server\\share\\a"},
#else
        {"D:", "a", "D:/a"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " + " + c.right);
        EXPECT_EQ(join_path(c.left, c.right), c.joined);
    }
}

TEST(Files, NonAsciiNamesSurviveTheRoundTrip) {
    TempDir dir;
    const std::string name = "Baustelle S\xC3\xBC" "d \xE2\x9C\x93";
    const fs::path path = dir.path / to_path(name);
    OutFile file = create_new_file(path);
    ASSERT_NE(file.handle, -1);
    write_all(file, "abc", path);
    close_file(file, path);
    EXPECT_EQ(to_utf8(path.filename()), name);
    EXPECT_EQ(read_file(path), "abc");
}

TEST(Files, NeitherCreationNorMoveEverReplacesAFile) {
    TempDir dir;
    const fs::path kept = dir.path / "photo_1.jpg";
    const fs::path incoming = dir.path / "incoming";
    write_file(kept, "first");
    write_file(incoming, "second");

    EXPECT_EQ(create_new_file(kept).handle, -1);
    EXPECT_EQ(move_without_replacing(incoming, kept), MoveResult::name_taken);
    EXPECT_EQ(read_file(kept), "first");
    EXPECT_TRUE(fs::exists(incoming));

    EXPECT_EQ(move_without_replacing(incoming, dir.path / "photo_2.jpg"), MoveResult::moved);
    EXPECT_EQ(read_file(dir.path / "photo_2.jpg"), "second");
    EXPECT_FALSE(fs::exists(incoming));
}

TEST(Files, OnlyAFileNoProcessIsWritingCountsAsAbandoned) {
    TempDir dir;
    OutFile writing = create_new_file(dir.path / ".x-1.part");
    write_file(dir.path / ".x-2.part", "left by a crash");
    write_file(dir.path / "photo_1.jpg", "a photo");
    const RemovedFiles removed = remove_abandoned_files(dir.path, ".x-", ".part");
    EXPECT_EQ(removed.count, 1u);
    EXPECT_EQ(removed.bytes, 15u);
    EXPECT_TRUE(fs::exists(dir.path / ".x-1.part"));
    EXPECT_FALSE(fs::exists(dir.path / ".x-2.part"));
    EXPECT_TRUE(fs::exists(dir.path / "photo_1.jpg"));
    close_file(writing, dir.path / ".x-1.part");
    EXPECT_TRUE(remove_if_abandoned(dir.path / ".x-1.part"));
}

TEST(Files, ReplaceFileSwapsContentInOneStep) {
    TempDir dir;
    write_file(dir.path / "users.json", "old");
    write_file(dir.path / "users.json.tmp", "new");
    replace_file(dir.path / "users.json.tmp", dir.path / "users.json");
    flush_folder(dir.path);
    EXPECT_EQ(read_file(dir.path / "users.json"), "new");
    EXPECT_FALSE(fs::exists(dir.path / "users.json.tmp"));
}

TEST(Files, FileIdentityTellsEachVersionOfAFileApart) {
    TempDir dir;
    const fs::path path = dir.path / "users.json";
    EXPECT_FALSE(file_identity(path).exists);
    EXPECT_FALSE(file_identity(dir.path / "no folder" / "users.json").exists);

    write_file(path, "abc");
    const FileIdentity first = file_identity(path);
    EXPECT_TRUE(first.exists);
    EXPECT_EQ(first.size, 3u);
    EXPECT_EQ(file_identity(path), first);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    EXPECT_LT(std::llabs(std::chrono::nanoseconds(since_epoch).count() - first.modified_ns), 3'600'000'000'000LL);

    // A move keeps the file and its bytes; only the name and (on Linux) the change time moved.
    replace_file(path, dir.path / "moved");
    FileIdentity moved = file_identity(dir.path / "moved");
    moved.changed_ns = first.changed_ns;
    EXPECT_EQ(moved, first);
    replace_file(dir.path / "moved", path);

    // The same file written in place, same size, its modification time put back (touch -r):
    // only the change time tells. The pause lets a coarse file system clock move on.
    // A whole second, which every platform's call can set exactly.
    const auto modified = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path));
    fs::last_write_time(path, modified);
    const FileIdentity before_edit = file_identity(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_file(path, "abd");
    fs::last_write_time(path, modified);
    const FileIdentity edited = file_identity(path);
    EXPECT_EQ(edited.file, before_edit.file);
    EXPECT_EQ(edited.modified_ns, before_edit.modified_ns);
    EXPECT_NE(edited, before_edit);

    // Another file with the same size and time (to the nanosecond where the C runtime can set
    // it), moved over it.
    write_file(dir.path / "other", "xyz");
    fs::last_write_time(dir.path / "other", fs::last_write_time(path));
    const FileIdentity other = file_identity(dir.path / "other");
    replace_file(dir.path / "other", path);
    EXPECT_NE(file_identity(path), first);

    // The same file with the same size, written again a moment later.
#ifdef _WIN32
    const auto step = std::chrono::seconds(1);  // the C runtime sets whole seconds only
#else
    const auto step = std::chrono::microseconds(1);
#endif
    fs::last_write_time(path, fs::last_write_time(path) + step);
    const FileIdentity later = file_identity(path);
    EXPECT_EQ(later.file, other.file);
    EXPECT_NE(later, other);
}
#ifndef _WIN32
TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit lowered = before;
    lowered.rlim_cur = before.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // Already at the hard limit: nothing changes, and the figure is the same.
    EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}
#else
TEST(OpenFileLimit, IsNoneOnWindows) { EXPECT_EQ(raise_open_file_limit(), 0u); }
#endif

}  // namespace
}  // namespace mirrovane::testing
