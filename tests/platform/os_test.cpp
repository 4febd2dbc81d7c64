#include "platform/os.hpp"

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
    EXPECT_FALSE(move_without_replacing(incoming, kept));
    EXPECT_EQ(read_file(kept), "first");
    EXPECT_TRUE(fs::exists(incoming));

    EXPECT_TRUE(move_without_replacing(incoming, dir.path / "photo_2.jpg"));
    EXPECT_EQ(read_file(dir.path / "photo_2.jpg"), "second");
    EXPECT_FALSE(fs::exists(incoming));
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
