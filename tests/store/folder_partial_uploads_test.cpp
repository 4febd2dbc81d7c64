#include "store/folder_partial_uploads.hpp"

#include <gtest/gtest.h>

#include "../support/files.hpp"
#include "../support/temp_dir.hpp"

namespace mirrovane {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

constexpr auto DAY = std::chrono::milliseconds(24h);

// A new upload of `length` bytes, committed empty so that it is known after a restart.
std::string create_committed(FolderPartialUploads& uploads, std::uint64_t length) {
    PartialUploads::Start start = uploads.create(new_upload_id(), "tus", length, {{"fields", nlohmann::ordered_json::object()}});
    start.appending->commit();
    return start.appending->id();
}

TEST(PartialUploads, TheOffsetMovesOnlyWithACommitAndARestartKeepsNoMore) {
    TempDir dir;
    std::string id;
    {
        FolderPartialUploads uploads(dir.path, DAY);
        id = create_committed(uploads, 10);
        PartialUploads::Start start = uploads.start_append(id, 0, std::nullopt);
        ASSERT_TRUE(start.appending);
        start.appending->write("abcd");
        EXPECT_EQ(start.appending->commit().offset, 4u);
        start.appending->write("ef");  // received, never committed: as if the process died now
    }
    FolderPartialUploads again(dir.path, DAY);
    const PartialUploads::Lookup found = again.look_up(id);
    ASSERT_FALSE(found.problem);
    EXPECT_EQ(found.state.offset, 4u);
    EXPECT_EQ(read_file(dir.path / id), "abcd");
    PartialUploads::Start next = again.start_append(id, 4, 6);
    ASSERT_TRUE(next.appending);
    next.appending->write("efghij");
    EXPECT_TRUE(next.appending->commit().whole());
    EXPECT_EQ(read_file(dir.path / id), "abcdefghij");
}

TEST(PartialUploads, AnAppendIsRefusedWhileHeldOrAtAnotherOffset) {
    TempDir dir;
    FolderPartialUploads uploads(dir.path, DAY);
    const std::string id = create_committed(uploads, 10);
    PartialUploads::Start first = uploads.start_append(id, 0, std::nullopt);
    ASSERT_TRUE(first.appending);
    EXPECT_EQ(uploads.start_append(id, 0, std::nullopt).problem, PartialProblem::held);
    first.appending->write("abc");
    first.appending->commit();
    first.appending.reset();
    const struct {
        std::string id;
        std::uint64_t offset;
        std::optional<std::uint64_t> bytes;
        PartialProblem problem;
    } cases[] = {
        {id, 0, std::nullopt, PartialProblem::wrong_offset},
        {id, 5, std::nullopt, PartialProblem::wrong_offset},
        {id, 3, 8, PartialProblem::too_long},
        {"0123456789abcdef0123456789abcdef", 0, std::nullopt, PartialProblem::unknown},
    };
    for (const auto& c : cases) {
        const PartialUploads::Start start = uploads.start_append(c.id, c.offset, c.bytes);
        EXPECT_EQ(start.problem, c.problem) << c.offset;
        EXPECT_FALSE(start.appending);
    }
    EXPECT_EQ(uploads.start_append(id, 3, 7).problem, std::nullopt);
}

// A device whose link dropped asks the offset on a new connection while the server still holds
// the old one: it is told what arrived, and the old append can write no more.
TEST(PartialUploads, AskingTheOffsetEndsAStalledHoldAndKeepsWhatItReceived) {
    TempDir dir;
    FolderPartialUploads uploads(dir.path, DAY);
    const std::string id = create_committed(uploads, 10);
    PartialUploads::Start stalled = uploads.start_append(id, 0, std::nullopt);
    stalled.appending->write("abcde");

    const PartialUploads::Lookup found = uploads.look_up(id);
    EXPECT_EQ(found.state.offset, 5u);
    EXPECT_THROW(stalled.appending->write("X"), HoldLost);
    EXPECT_THROW(stalled.appending->commit(), HoldLost);

    PartialUploads::Start resumed = uploads.start_append(id, 5, 5);
    ASSERT_TRUE(resumed.appending);
    stalled.appending.reset();  // its connection ends only now: the new hold stays
    resumed.appending->write("fghij");
    EXPECT_TRUE(resumed.appending->commit().whole());
    EXPECT_EQ(read_file(dir.path / id), "abcdefghij");
}

TEST(PartialUploads, DiscardedBytesAreGivenUpAndTheAppendGoesOnFromTheOffset) {
    TempDir dir;
    FolderPartialUploads uploads(dir.path, DAY);
    const std::string id = create_committed(uploads, 6);
    PartialUploads::Start start = uploads.start_append(id, 0, std::nullopt);
    start.appending->write("bad");
    start.appending->discard();
    start.appending->write("abc");
    EXPECT_EQ(start.appending->commit().offset, 3u);
    EXPECT_EQ(read_file(dir.path / id), "abc");
}

TEST(PartialUploads, ExpiredUploadsAnswerSoAndAreRemovedWithTheirBytes) {
    TempDir dir;
    std::string id;
    {
        FolderPartialUploads uploads(dir.path, 100ms);
        id = create_committed(uploads, 10);
        PartialUploads::Start start = uploads.start_append(id, 0, std::nullopt);
        start.appending->write("abc");
        start.appending->commit();
        start.appending.reset();
        std::this_thread::sleep_for(150ms);
        // Expired, or already swept: either way no append takes it.
        for (const std::optional<PartialProblem> problem :
             {uploads.look_up(id).problem, uploads.start_append(id, 3, std::nullopt).problem})
            EXPECT_TRUE(problem == PartialProblem::expired || problem == PartialProblem::unknown);
        // The sweep runs every quarter of the keeping time.
        for (int i = 0; i < 100 && uploads.count() > 0; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(uploads.count(), 0u);
        EXPECT_EQ(uploads.look_up(id).problem, PartialProblem::unknown);
        EXPECT_TRUE(testing::files_under(dir.path).empty());
    }
    // One that expired while no server ran is dropped at start.
    {
        FolderPartialUploads uploads(dir.path, 50ms);
        id = create_committed(uploads, 10);
    }
    std::this_thread::sleep_for(100ms);
    FolderPartialUploads later(dir.path, 50ms);
    EXPECT_EQ(later.look_up(id).problem, PartialProblem::unknown);
    EXPECT_TRUE(testing::files_under(dir.path).empty());
}

TEST(PartialUploads, AFinishedUploadKeepsItsAnswerAcrossARestartAndDropsItsBytes) {
    TempDir dir;
    std::string id;
    {
        FolderPartialUploads uploads(dir.path, DAY);
        id = create_committed(uploads, 3);
        PartialUploads::Start start = uploads.start_append(id, 0, 3);
        start.appending->write("abc");
        start.appending->commit();
        start.appending->finish({{"status", 200}, {"body", {{"saved_as", "P/x"}}}});
    }
    FolderPartialUploads again(dir.path, DAY);
    const PartialUploads::Lookup found = again.look_up(id);
    ASSERT_TRUE(found.state.answer);
    EXPECT_EQ((*found.state.answer)["body"]["saved_as"], "P/x");
    EXPECT_FALSE(std::filesystem::exists(dir.path / id));
    // No append holds it again.
    const PartialUploads::Start start = again.start_append(id, 3, 0);
    EXPECT_FALSE(start.appending);
    EXPECT_TRUE(start.state.answer);
}

// A process that moved a whole upload's bytes to its photo's name and died before its answer
// was written: the upload must not take bytes again, or the photo would be stored twice.
TEST(PartialUploads, BytesGoneWithoutAnAnswerAreAnAnswerLostAfterARestart) {
    TempDir dir;
    std::string id;
    {
        FolderPartialUploads uploads(dir.path, DAY);
        id = create_committed(uploads, 3);
    }
    std::filesystem::remove(dir.path / id);
    FolderPartialUploads again(dir.path, DAY);
    const PartialUploads::Start start = again.start_append(id, 0, 3);
    EXPECT_FALSE(start.appending);
    ASSERT_TRUE(start.state.answer);
    EXPECT_EQ((*start.state.answer)["status"], 410);
    EXPECT_TRUE(start.state.whole());  // a device that asks is done
}

// Empty uploads created in a loop must not take memory and files without bound; a completed
// or removed upload gives its place back, and the uploads of an earlier run count.
TEST(PartialUploads, NoMoreThanTheMostUploadsInProgress) {
    TempDir dir;
    std::string first, second;
    {
        FolderPartialUploads uploads(dir.path, DAY, 2);
        first = create_committed(uploads, 3);
        second = create_committed(uploads, 3);
        EXPECT_EQ(uploads.create(new_upload_id(), "tus", 3, {}).problem, PartialProblem::too_many);

        PartialUploads::Start start = uploads.start_append(first, 0, 3);
        ASSERT_TRUE(start.appending);
        start.appending->write("abc");
        start.appending->commit(true);
        start.appending->finish({{"status", 200}});
        EXPECT_FALSE(uploads.create(new_upload_id(), "tus", 3, {}).problem);  // takes the place of the completed one
        EXPECT_EQ(uploads.create(new_upload_id(), "tus", 3, {}).problem, PartialProblem::too_many);
    }
    FolderPartialUploads again(dir.path, DAY, 2);
    EXPECT_EQ(again.create(new_upload_id(), "tus", 3, {}).problem, PartialProblem::too_many);
    EXPECT_FALSE(again.remove(second));
    EXPECT_FALSE(again.create(new_upload_id(), "tus", 3, {}).problem);
}

}  // namespace
}  // namespace mirrovane
