// The folder store's order of durable steps, seen from outside an upload: what must be on
// stable storage before a photo takes its name, and before the upload is answered.

#include "store/folder_store.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "support/files.hpp"
#include "support/sync_counting_vfs.hpp"
#include "support/temp_dir.hpp"
#include "web/upload.hpp"

namespace mirrovane::testing {
namespace {

using namespace std::chrono_literals;

struct FolderStoreTest : ::testing::Test {
    TempDir dir;
    Settings settings{.UPLOAD_ROOT = to_utf8(dir.path / "photos"),
                      .USERS_PATH = dir.path / "users.json",
                      .IDEMPOTENCY_PATH = dir.path / "idempotency.sqlite3"};
    Form form{.fields = {{"project", "P"}, {"device_id", "A17"}}, .file_part_names = {"file"}, .file_name = "x.jpg"};

    // A photo as the body consumer hands it over, hashed as a keyed upload's is.
    ReceivedPhoto received(std::string_view bytes) {
        ReceivedPhoto photo{.file = receive_file_in(dir.path), .sha256 = Hasher(HashAlgorithm::sha256)};
        append(*photo.file, bytes);
        photo.sha256->update(bytes);
        return photo;
    }
    // The names photos have taken in the store so far.
    std::vector<std::string> photo_names() const {
        std::vector<std::string> names;
        for (const std::string& file : files_under(dir.path / "photos"))
            if (fs::path(file).filename().string().starts_with("photo_")) names.push_back(file);
        return names;
    }
};

// A crash after the photo took its name but before its intent reached the disk would leave a
// photo that a retry cannot find, and the retry would store it a second time.
TEST_F(FolderStoreTest, AKeyedPhotoTakesNoNameUntilItsIntentIsDurable) {
    const SyncCountingVfs vfs;
    FolderStore store(settings);
    std::future<JsonAnswer> answer;
    LogSyncHold hold;  // ends before `answer` waits for the upload, so a failure cannot hang
    answer = std::async(std::launch::async, [&] {
        ReceivedPhoto photo = received("a keyed photo");
        return upload(form, photo, store, {.key = "k-1", .answer_sha256 = true});
    });
    ASSERT_TRUE(hold.wait_for_held_sync(10s)) << "the intent's commit never reached its flush";
    // The photo's own flush and its rename take milliseconds once nothing holds them.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (photo_names().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(photo_names(), std::vector<std::string>{}) << "named while its intent's flush was held";
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered while its intent's flush was held";

    hold.release();
    const JsonAnswer done = answer.get();
    ASSERT_EQ(done.status, 200u) << done.body.dump();
    ASSERT_EQ(photo_names().size(), 1u);
    EXPECT_EQ(read_file(to_path(done.body["saved_as"].get<std::string>())), "a keyed photo");
}

// The day folder's entry for the photo's name is what a crash after the answer must not
// lose; flushing only the folders above it (a new day folder's parent chain) does not keep it.
TEST_F(FolderStoreTest, TheDayFolderIsFlushedAfterThePhotoTakesItsNameAndBeforeTheAnswer) {
    FolderStore store(settings);
    // Each flush of the store's folders, with the photo names its folder held as it began.
    std::vector<std::pair<fs::path, std::vector<std::string>>> flushes;
    store.folders.flushes.flush = [&flushes](const fs::path& folder) {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.push_back(to_utf8(entry.path().filename()));
        flushes.emplace_back(folder, std::move(names));
        flush_folder(folder);
    };
    const struct {
        const char* name;
        std::string key;
    } cases[] = {
        {"into a new day folder", ""},
        {"into a day folder whose entry is durable", ""},
        {"keyed", "k-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flushes.clear();
        ReceivedPhoto photo = received(std::string("photo ") + c.name);
        const JsonAnswer answer = upload(form, photo, store, {.key = c.key});
        ASSERT_EQ(answer.status, 200u) << answer.body.dump();
        const fs::path saved_as = fs::absolute(to_path(answer.body["saved_as"].get<std::string>()));
        bool day_folder_flushed = false;
        for (const auto& [folder, names] : flushes)
            if (folder == saved_as.parent_path() &&
                std::find(names.begin(), names.end(), to_utf8(saved_as.filename())) != names.end())
                day_folder_flushed = true;
        EXPECT_TRUE(day_folder_flushed) << "no flush of the day folder after " << saved_as << " took its name";
    }
}

}  // namespace
}  // namespace mirrovane::testing
