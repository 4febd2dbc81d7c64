#include "web/upload.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "ops/metrics.hpp"
#include "platform/os.hpp"
#include "support/raw_client.hpp"
#include "support/records_file.hpp"
#include "support/reserved_names.hpp"
#include "support/server.hpp"
#include "support/sync_counting_vfs.hpp"
#include "support/temp_dir.hpp"
#include "store/folder_store.hpp"

namespace mirrovane::testing {
namespace {

// The closing delimiter for the boundary XyZ. Its leading CRLF belongs to the delimiter and not to
// the photo, so the stored photo must end just before it. It has to stay in step with the boundary
// in upload_body_head() and in the requests' Content-Type.
constexpr std::string_view UPLOAD_TAIL = "\r\n--XyZ--\r\n";

// A multipart body's fields and the file part's head, up to the photo's bytes.
constexpr std::string_view upload_body_head() {
    // Each part opens with "--XyZ", which is the declared boundary XyZ behind two dashes. The text
    // ends with the blank line that closes the file part's head, so a caller can append photo
    // bytes directly.
    return "--XyZ\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\nP\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nA\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n";
}

// Seeds the generator with the size, so the same size gives the same bytes on each run and a
// failure can be repeated. Two calls with equal sizes therefore return equal contents, not
// different ones.
std::string random_bytes(std::size_t size) {
    std::mt19937 engine(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    // Only the low eight bits of each number are kept, so all byte values can occur, zero bytes
    // and line ends included.
    for (char& c : bytes) c = static_cast<char>(engine());
    return bytes;
}

// What the metrics count as answers sent again for a kept key.
double replays_counted() {
    const std::string text = metrics_text(std::nullopt, {});
    // The leading newline ties the match to the start of a line and the trailing space to the end
    // of the name, so a comment line that mentions the metric is not taken for its sample.
    const std::string name = "\nmirrovane_idempotent_replays_total ";
    const std::size_t at = text.find(name);
    // Gives -1 when the metric is absent from the text, which keeps that apart from a count of
    // zero. The caller compares two readings, because earlier uploads in this process may have
    // raised the count.
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size()));
}

// upload() called as a function: a received photo lands under its final name, and one that
// failed while it arrived fails the request only after the device was recorded.
struct UploadCall : ::testing::Test {
    // Declared first because settings and store are built from it in this order. Destruction runs
    // the other way round, so the store is gone before its folder is.
    TempDir dir;
    Settings settings{.UPLOAD_ROOT = to_utf8(dir.path / "photos"),
                      .USERS_PATH = dir.path / "users.json",
                      .IDEMPOTENCY_PATH = dir.path / "idempotency.sqlite3"};
    FolderStore store{settings};
    // The blanks around the project are there to be trimmed: the stored folder is expected to be
    // "Site 4". The upper-case extension shows that its case is kept.
    Form form{.fields = {{"project", " Site 4 "}, {"device_id", "A17"}}, .file_part_names = {"file"}, .file_name = "x.PNG"};

    // Receives into dir.path, beside the photos folder and not inside it. A count of files under
    // photos therefore sees only what upload() put there.
    ReceivedPhoto received(std::string_view bytes) {
        ReceivedPhoto photo{.file = receive_file_in(dir.path)};
        append(*photo.file, bytes);
        return photo;
    }
    // A photo received as a keyed upload receives it: hashed as it arrives.
    ReceivedPhoto keyed(std::string_view bytes) {
        ReceivedPhoto photo = received(bytes);
        // The digest is fed the same bytes as the file but not finished here. A keyed upload needs
        // it to tell a repeat of a request from another photo under the same key.
        photo.sha256.emplace(HashAlgorithm::sha256);
        photo.sha256->update(bytes);
        return photo;
    }
};

TEST_F(UploadCall, MovesTheReceivedFileToItsPhotoName) {
    ReceivedPhoto photo = received("bytes of a photo");
    // The path is copied out first, since upload() takes over the received file and the test must
    // still be able to ask whether the old name is gone.
    const fs::path temporary = photo.file->path;
    const JsonAnswer answer = upload(form, photo, store);
    ASSERT_EQ(answer.status, 200u);
    const std::string saved_as = answer.body["saved_as"];
    EXPECT_TRUE(saved_as.ends_with(".PNG"));
    EXPECT_EQ(read_file(to_path(saved_as)), "bytes of a photo");
    // A photo lies at photos/project/day/name, so the project is two levels above the file.
    EXPECT_EQ(to_path(saved_as).parent_path().parent_path().filename(), "Site 4");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(UploadCall, ADayFolderMadeAgainAfterItWasMovedAwayHasItsEntryFlushedAgain) {
    std::vector<fs::path> flushed;
    // Replaces the store's flush with one that only notes the folder, so the test can count
    // flushes instead of guessing at what reached the disk.
    store.folders.flushes.flush = [&flushed](const fs::path& folder) { flushed.push_back(folder); };
    const auto store_one = [&] {
        ReceivedPhoto photo = received("bytes");
        const JsonAnswer answer = upload(form, photo, store);
        EXPECT_EQ(answer.status, 200u);
        return fs::absolute(to_path(answer.body["saved_as"].get<std::string>())).parent_path();
    };
    const fs::path day_folder = store_one();
    // A folder's entry lives in its parent, so the flush that makes the day folder durable is the
    // one of the project folder. That is why the parent is counted and not the day folder itself.
    const auto entry_flushes = [&] { return std::count(flushed.begin(), flushed.end(), day_folder.parent_path()); };
    ASSERT_EQ(entry_flushes(), 1);
    store_one();
    EXPECT_EQ(entry_flushes(), 1);  // the folder's entry is durable already
    // Moved behind the store's back: the path it has already flushed no longer exists. The next
    // upload makes a new folder there, whose entry is not yet durable, so remembering the path
    // alone would not be enough.
    fs::rename(day_folder, dir.path / "archived");
    store_one();
    EXPECT_EQ(entry_flushes(), 2);
}

TEST_F(UploadCall, AFailureWhileReceivingIsRaisedAfterTheDeviceIsRecorded) {
    // There is no file, only the stored exception, as when receiving broke off. upload() has to
    // raise it again with its own type, and users.json must by then already name the device.
    ReceivedPhoto photo{.failure = std::make_exception_ptr(std::runtime_error("disk full"))};
    EXPECT_THROW(upload(form, photo, store), std::runtime_error);
    EXPECT_NE(read_file(settings.USERS_PATH).find("A17"), std::string::npos);
}

TEST_F(UploadCall, APhotoReceivedOnAnotherFileSystemIsCopiedInBeforeItTakesItsName) {
    // /dev/shm is a file system of its own on Linux, as the OS's temporary folder often is.
    std::error_code ec;
    const fs::path elsewhere = "/dev/shm";
    if (!fs::is_directory(elsewhere, ec)) GTEST_SKIP() << "no /dev/shm";
    // The store's folder must exist before it can be asked for its device number below.
    fs::create_directories(dir.path / "photos");
    struct ::stat a{}, b{};
    // Equal device numbers mean that both folders are on one file system, where a plain rename
    // would do and the copying path would go untested. The test is skipped in that case, as it is
    // when either folder cannot be examined.
    if (::stat(elsewhere.c_str(), &a) != 0 || ::stat((dir.path / "photos").c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    ReceivedPhoto photo{.file = receive_file_in(elsewhere)};
    append(*photo.file, "bytes from afar");
    const fs::path received = photo.file->path;
    const JsonAnswer answer = upload(form, photo, store);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(read_file(to_path(answer.body["saved_as"].get<std::string>())), "bytes from afar");
    EXPECT_FALSE(fs::exists(received));
    // A rename cannot cross file systems, so the bytes are first copied into the store and then
    // renamed there. A count of one shows that this intermediate copy was renamed and not left
    // beside the photo.
    EXPECT_EQ(files_under(dir.path / "photos").size(), 1u) << "a temporary copy was left in the store";
}

TEST_F(UploadCall, PhotosArrivingFasterThanTheClockEachGetANameOfTheirOwn) {
    // Four threads with 100 photos each make 400 uploads for one project and device, far more than
    // there are milliseconds to name them by if they run quickly, so names must collide unless the
    // store resolves it.
    constexpr int THREADS = 4, PHOTOS_EACH = 100;
    // Sized before the threads start, and each thread appends only to its own element, so the
    // results need no lock. The form and the store are shared on purpose.
    std::vector<std::vector<std::string>> saved(THREADS);
    std::vector<std::thread> uploaders;
    for (int t = 0; t < THREADS; ++t)
        uploaders.emplace_back([&, t] {
            for (int i = 0; i < PHOTOS_EACH; ++i) {
                ReceivedPhoto photo = received("photo " + std::to_string(t) + "/" + std::to_string(i));
                saved[t].push_back(upload(form, photo, store).body["saved_as"]);
            }
        });
    for (auto& uploader : uploaders) uploader.join();
    // The set folds equal names together, so 400 entries mean no name was given twice. Reading
    // each file back also shows that no upload overwrote another's bytes.
    std::set<std::string> names;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < PHOTOS_EACH; ++i) {
            names.insert(saved[t][i]);
            EXPECT_EQ(read_file(to_path(saved[t][i])), "photo " + std::to_string(t) + "/" + std::to_string(i));
        }
    EXPECT_EQ(names.size(), std::size_t{THREADS * PHOTOS_EACH});
}

// A project in a name the store keeps for itself is refused as the object store refuses it,
// so that photos kept in a folder can move to a bucket; names beside those are taken.
TEST_F(UploadCall, AProjectInAReservedNameIsRefusedAndOneBesideItIsTaken) {
    for (const auto& [project, reserved] : PROJECTS_AT_AND_BESIDE_RESERVED_NAMES) {
        SCOPED_TRACE(project);
        // Photos and registry are cleared for each project, so that their absence after a refusal
        // is the work of this case and not left from the one before.
        fs::remove_all(dir.path / "photos");
        fs::remove(settings.USERS_PATH);
        form.fields = {{"project", project}, {"device_id", "A17"}};
        ReceivedPhoto photo = received("a photo of " + project);
        const JsonAnswer answer = upload(form, photo, store);
        if (reserved) {
            EXPECT_EQ(answer.status, 400u);
            EXPECT_EQ(answer.body, (nlohmann::ordered_json{{"error", "reserved folder name"}}));
            // The refusal must come before anything is written: neither the upload root nor
            // users.json may appear.
            EXPECT_FALSE(fs::exists(dir.path / "photos"));
            EXPECT_FALSE(fs::exists(settings.USERS_PATH));
        } else {
            ASSERT_EQ(answer.status, 200u) << answer.body.dump();
            // Compares the whole project path, not just its last part, so a project that was
            // renamed or placed deeper in the tree would show.
            EXPECT_EQ(to_path(answer.body["saved_as"].get<std::string>()).parent_path().parent_path(),
                      dir.path / "photos" / to_path(project));
        }
    }
}

TEST_F(UploadCall, AKeyInUseOrReusedForAnotherPhotoIsRefusedWithoutStoring) {
    // The same key and options serve all the uploads below. What differs between them is the photo
    // or its file name, and that alone decides between storing and refusing.
    const UploadRetry retry{.key = "k-1", .answer_sha256 = true};
    const auto photo_with = [&](std::string_view bytes) { return keyed(bytes); };

    // Another request is being handled under the key: this one is told to come back.
    ASSERT_EQ(store.claim_key("A17", "k-1", "another", now_ms()).status, KeyStatus::new_request);
    // This upload carries other content than the claim "another" made above, yet the expected
    // answer is 409 and not 422: while a key is in progress, that is reported first.
    ReceivedPhoto early = photo_with("first photo");
    const JsonAnswer busy = upload(form, early, store, retry);
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(busy.body["error"], "request with this idempotency key in progress");
    EXPECT_EQ(busy.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
    // Gives the key back as a failed request would, so the next upload can claim it as new.
    // Without this the key would still count as in progress.
    store.release_key("A17", "k-1");

    ReceivedPhoto first = photo_with("first photo");
    const JsonAnswer stored = upload(form, first, store, retry);
    ASSERT_EQ(stored.status, 200u);
    EXPECT_EQ(stored.body["sha256"], to_hex(hash_of(HashAlgorithm::sha256, "first photo")));
    // Noted after the one upload that may write the registry. Comparing it at the end shows that
    // the refused uploads did not write the file again.
    const FileIdentity registry = file_identity(settings.USERS_PATH);

    ReceivedPhoto other = photo_with("another photo");
    const JsonAnswer reused = upload(form, other, store, retry);
    EXPECT_EQ(reused.status, 422u);
    EXPECT_EQ(reused.body["error"], "idempotency key reused for a different request");
    // The same photo under another name is another request too.
    form.file_name = "y.PNG";
    ReceivedPhoto renamed = photo_with("first photo");
    EXPECT_EQ(upload(form, renamed, store, retry).status, 422u);

    // Three uploads were refused and one was stored, so one file is what must be left.
    EXPECT_EQ(files_under(dir.path / "photos").size(), 1u);
    EXPECT_EQ(file_identity(settings.USERS_PATH), registry);
}

// A keyed upload stopped after each of its durable steps (as a crash stops it, or as a
// failure answered 500 does), then sent again, to a restarted server or the same one: the
// retry ends with exactly one stored photo, the first attempt's once it reached its name, and
// its answer replays byte for byte ever after.
TEST_F(UploadCall, ARetryAfterAStopAtAnyStepEndsWithExactlyOnePhoto) {
    // A type of its own, so that EXPECT_THROW accepts only the stop raised by the hook and not
    // some other failure on the way.
    struct Stopped {};
    struct Case {
        const char* step;
        // True closes the store and opens a new one on the same records, as after a crash. False
        // goes on with the same store, which may still hold state in memory from the first
        // attempt.
        bool restart;
        // Whether the retry must answer with the photo of the first attempt instead of storing its
        // own.
        bool first_photo_kept;
    };
    // The turning point is "photo stored". Stopped at "intent kept", no photo has a name yet and
    // the retry stores its own. From "photo stored" on, the first photo is there and must be found
    // again, even though the answer itself is not kept until the last step.
    const Case cases[] = {
        {"intent kept", true, false},    {"intent kept", false, false},    {"photo stored", true, true},
        {"photo stored", false, true},   {"folders flushed", true, true},  {"folders flushed", false, true},
        {"answer kept", true, true},     {"answer kept", false, true},
    };
    const std::string bytes = "the photo's bytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.restart ? ", restarted" : ", same process"));
        fs::remove_all(dir.path / "photos");
        Settings with_records = settings;
        // Each case has its own records, since all of them use the key k-1 and would otherwise
        // meet an answer kept by an earlier case. For the first one the name is "records-intent
        // kept1".
        with_records.IDEMPOTENCY_PATH = dir.path / ("records-" + std::string(c.step) + std::to_string(c.restart));
        auto store = std::make_unique<FolderStore>(with_records);
        UploadRetry retry{.key = "k-1", .answer_sha256 = true};
        // Called by upload() after each step with that step's name. Throwing from it leaves the
        // work exactly as far as that step had brought it.
        retry._after_step = [&](std::string_view step) {
            if (step == c.step) throw Stopped{};
        };
        ReceivedPhoto first = keyed(bytes);
        EXPECT_THROW(upload(form, first, *store, retry), Stopped);
        const std::vector<std::string> after_first = files_under(dir.path / "photos");
        if (c.restart) {
            // Closed before the new one is opened. Assigning directly would build the second store
            // while the first still had the records open, which is not what a restart looks like.
            store.reset();
            store = std::make_unique<FolderStore>(with_records);
        }

        // Assigning the whole struct also clears the hook, so the retry and the third request run
        // to their end.
        retry = {.key = "k-1", .answer_sha256 = true};
        const double replays_before = replays_counted();
        ReceivedPhoto again = keyed(bytes);
        const JsonAnswer answer = upload(form, again, *store, retry);
        ASSERT_EQ(answer.status, 200u);
        const std::vector<std::string> stored = files_under(dir.path / "photos");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(read_file(to_path(answer.body["saved_as"].get<std::string>())), bytes);
        // Compares the file lists from before and after the retry. Stopped at "intent kept" the
        // first list is empty and the second has one name, so they differ; in the later steps the
        // same single name must appear in both.
        EXPECT_EQ(after_first == stored, c.first_photo_kept);
        const bool replayed = !answer.headers.empty() && answer.headers[0].first == "Idempotency-Replayed";
        // An answer built from the first attempt's photo counts as a replay even when that attempt
        // had not kept its answer yet, so the header follows the same column as the photo.
        EXPECT_EQ(replayed, c.first_photo_kept);
        // The metric must agree with the header: one more for a replayed answer, unchanged for a
        // photo stored anew.
        EXPECT_EQ(replays_counted() - replays_before, replayed ? 1 : 0);

        // A fresh store has only the records to go by, so an equal body proves that the retry's
        // answer was kept there. Comparing the dumped text also catches a change in the order of
        // the fields.
        FolderStore restarted(with_records);
        ReceivedPhoto third = keyed(bytes);
        EXPECT_EQ(upload(form, third, restarted, retry).body.dump(), answer.body.dump());
        EXPECT_EQ(files_under(dir.path / "photos"), stored);
    }
}

// A retry of a key whose attempt stopped before its photo took a name, in a day folder where
// other keys have since stored photos of the very same bytes: it stores its own photo and
// never answers with theirs.
TEST_F(UploadCall, ARetryNeverTakesThePhotoOfAnotherKeyWithTheSameBytes) {
    struct Stopped {};
    const std::string bytes = "the same bytes for every key";
    // Runs once with the stopped store still open and once with a new one, because what the retry
    // knows of its first attempt comes from memory in one case and from the records in the other.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted" : "same process");
        fs::remove_all(dir.path / "photos");
        Settings with_records = settings;
        with_records.IDEMPOTENCY_PATH = dir.path / ("same-bytes-" + std::to_string(restart));
        auto store = std::make_unique<FolderStore>(with_records);
        UploadRetry stopped{.key = "k-stopped", .answer_sha256 = true};
        stopped._after_step = [](std::string_view step) {
            // Stops after the key is recorded but before a photo has a name, the state in which a
            // retry must look for a photo that may or may not be there.
            if (step == "intent kept") throw Stopped{};
        };
        ReceivedPhoto first = keyed(bytes);
        EXPECT_THROW(upload(form, first, *store, stopped), Stopped);
        if (restart) {
            store.reset();
            store = std::make_unique<FolderStore>(with_records);
        }
        std::set<std::string> others;
        // All 30 use the same project, device and bytes, so their photos match the stopped one in
        // all but key and name. A search by content alone would pick one of them.
        for (int i = 0; i < 30; ++i) {
            ReceivedPhoto photo = keyed(bytes);
            const JsonAnswer answer = upload(form, photo, *store, {.key = "other-" + std::to_string(i), .answer_sha256 = true});
            ASSERT_EQ(answer.status, 200u);
            others.insert(answer.body["saved_as"].get<std::string>());
        }
        ReceivedPhoto again = keyed(bytes);
        const JsonAnswer answer = upload(form, again, *store, {.key = "k-stopped", .answer_sha256 = true});
        ASSERT_EQ(answer.status, 200u);
        EXPECT_FALSE(others.contains(answer.body["saved_as"].get<std::string>()));
        EXPECT_EQ(read_file(to_path(answer.body["saved_as"].get<std::string>())), bytes);
        // The 30 photos of the other keys and the retry's own make 31. A total of 30 would mean
        // that it had answered with one of theirs.
        EXPECT_EQ(files_under(dir.path / "photos").size(), 31u);
    }
}

TEST_F(UploadCall, AKeyedUploadsRecordIsOnStableStorageBeforeItsPhotoTakesAName) {
    // Created before the store opens its database, so the store's writes are made through it and
    // can be counted.
    const SyncCountingVfs vfs;
    Settings counted_settings = settings;
    counted_settings.IDEMPOTENCY_PATH = dir.path / "counted.sqlite3";
    // Held in an optional so that the store can be closed in the middle of the test, while its
    // settings are still needed.
    std::optional<FolderStore> counted(std::in_place, counted_settings);
    // Read after the store has opened, so that syncs made while setting up the database do not
    // count as this upload's.
    const int flushes_before = SyncCountingVfs::log_syncs;
    // Stays at -1 if the step is never reported. The comparison below then fails, since a count of
    // syncs is not less than that.
    int flushes_when_named = -1;
    UploadRetry retry{.key = "k-1", .answer_sha256 = true};
    retry._after_step = [&](std::string_view step) {
        if (step == "photo stored") flushes_when_named = SyncCountingVfs::log_syncs;
    };
    ReceivedPhoto photo = keyed("bytes");
    const JsonAnswer answer = upload(form, photo, *counted, retry);
    ASSERT_EQ(answer.status, 200u);
    // By the time the photo has its name, at least one more sync must have happened. With the
    // order reversed, a crash in between would leave a photo that no record explains to a retry.
    EXPECT_GT(flushes_when_named, flushes_before);
    // The answer is committed after it is returned, and by the time the store closes: another
    // process reading the file, as a restarted server does, finds it then.
    counted.reset();
    EXPECT_EQ(records_in(counted_settings.IDEMPOTENCY_PATH, true), 1);
}

struct UploadTest : ::testing::Test {
    // The server comes first because the photo's path lies in its base folder, and the constructor
    // then writes the file there.
    RunningServer server;
    fs::path photo = server.base.path / "IMG_0042.JPG";
    // 307,207 bytes: several network reads long, and not a multiple of a usual buffer size, so a
    // last short piece is part of each upload.
    std::string photo_bytes = random_bytes(300 * 1024 + 7);

    UploadTest() { write_file(photo, photo_bytes); }

    // Turns each entry into a curl -F argument, which makes curl send a multipart POST even though
    // the helper is called get. curl reads the entries by its own rules: "@" takes a file's
    // contents and ";filename=" sets the name sent.
    HttpReply post(const std::vector<std::string>& form) const {
        std::vector<std::string> args;
        for (const auto& part : form) {
            args.push_back("-F");
            args.push_back(part);
        }
        return server.get("/upload", args);
    }
    std::string file_part() const { return "file=@" + photo.string(); }
    fs::path photos() const { return server.base.path / "photos"; }
    // Depends on the server's build and not on the test's, since the server under test can be a
    // Windows build with backslashes in saved_as.
    std::string sep() const { return server_is_windows_build() ? "\\" : "/"; }
};

TEST_F(UploadTest, StoresThePhotoAndRegistersTheDevice) {
    const HttpReply reply =
        post({"project=\" Site 4 \"", "device_id=A17", "device_label=Cam-2", "note=a\"b", file_part()});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answer = nlohmann::json::parse(reply.body);
    const std::string saved_as = answer["saved_as"];
    // A backslash must be doubled before it goes into a pattern, so the inner call turns one into
    // two and leaves "/" alone. The later separators are matched by a plain ".", which takes
    // either kind.
    const std::regex layout("photos" + std::regex_replace(sep(), std::regex(R"(\\)"), R"(\\)") + "Site 4.\\d{4}-\\d\\d-\\d\\d_Cam-2.photo_\\d+\\.JPG");
    EXPECT_TRUE(std::regex_match(saved_as, layout)) << saved_as;
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["project"], "Site 4");
    EXPECT_EQ(answer["device_id"], "A17");
    EXPECT_EQ(answer["device_label"], "Cam-2");
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not 300 KiB of binary
    // data.
    EXPECT_TRUE(read_file(local_path(server.base.path, saved_as)) == photo_bytes) << saved_as;
    EXPECT_EQ(files_under(photos()).size(), 1u);  // no temporary file stays behind

    const std::string users = read_file(server.base.path / "users.json");
    EXPECT_NE(users.find("\"username\": \"Cam-2\""), std::string::npos) << users;

    const std::string log = server.log();
    const std::vector<std::string> in_order = {
        "| INFO | mirrovane | POST /upload",
        "| INFO | mirrovane | ---- /upload called ----",
        R"(| INFO | mirrovane | FORM: {"project":" Site 4 ","device_id":"A17","device_label":"Cam-2","note":"a\"b"})",
        R"(| INFO | mirrovane | FILES: ["file"])",
        "| INFO | mirrovane | Saved file to: " + saved_as,
    };
    std::size_t at = 0;
    for (const auto& line : in_order) {
        // Each search starts where the last match began, so the lines must appear in this order
        // and not merely somewhere in the log.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
}

TEST_F(UploadTest, TakesChunkedBodiesAndLargePhotosWithExpectContinue) {
    const std::string large = random_bytes(3 * 1024 * 1024 + 1);
    // Replaces the fixture's photo at the same path, so file_part() now sends the large one.
    write_file(photo, large);
    // curl sends "Expect: 100-continue" for bodies this large and waits for the interim
    // answer before it sends the body.
    for (const char* encoding : {"Transfer-Encoding: chunked", "X-Plain: 1"}) {
        SCOPED_TRACE(encoding);
        // The second header means nothing to the server. It only keeps the argument list alike
        // while curl announces the length in the usual way, so both ways of framing the body are
        // covered.
        const HttpReply reply = server.get("/upload", {"-H", encoding, "-F", "project=P",
                                                       "-F", "device_id=A", "-F", file_part()});
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_NE(reply.headers.find("HTTP/1.1 100 Continue"), std::string::npos);
        const std::string saved_as = nlohmann::json::parse(reply.body)["saved_as"];
        EXPECT_TRUE(read_file(local_path(server.base.path, saved_as)) == large) << saved_as;
    }
}

TEST_F(UploadTest, RefusesIncompleteOrUnsafeRequests) {
    const fs::path large = server.base.path / "large.bin";
    // Large enough that curl is still sending when the server has already decided to refuse.
    write_file(large, random_bytes(8 * 1024 * 1024));
    struct Case {
        std::string name;
        std::vector<std::string> curl_args;
        std::string error;
        // Whether users.json must exist afterwards. Errors in the project, the ids or the framing
        // are found before the device is registered; a missing or badly named file is found after
        // it.
        bool registers;
    };
    // The project with a control character is written as two literals, because "\x01b" in one
    // would be read as a single longer escape.
    std::vector<Case> cases = {
        {"no project", {"-F", "device_id=A", "-F", file_part()}, "project or device_id missing", false},
        {"blank device id", {"-F", "project=P", "-F", "device_id=  ", "-F", file_part()}, "project or device_id missing", false},
        {"project ..", {"-F", "project=..", "-F", "device_id=A", "-F", file_part()}, "invalid folder name", false},
        {"slash in label", {"-F", "project=P", "-F", "device_id=A", "-F", "device_label=x/y", "-F", file_part()}, "invalid folder name", false},
        {"backslash in id as label", {"-F", "project=P", "-F", "device_id=..\\x", "-F", file_part()}, "invalid folder name", false},
        {"control in project", {"-F", "project=a\x01" "b", "-F", "device_id=A", "-F", file_part()}, "invalid folder name", false},
        {"no file part", {"-F", "project=P", "-F", "device_id=A"}, "no file uploaded", true},
        {"empty file name", {"-F", "project=P", "-F", "device_id=A", "-F", file_part() + ";filename="}, "no file uploaded", true},
        {"url-encoded form", {"-d", "project=P&device_id=A"}, "no file uploaded", true},
        {"stream in extension", {"-F", "project=P", "-F", "device_id=A", "-F", file_part() + ";filename=x.jpg:hidden"}, "invalid file name", true},
        {"no boundary", {"-H", "Content-Type: multipart/form-data", "--data-binary", "x"}, "multipart boundary missing", false},
        // Refused while curl still sends: the answer must reach it all the same.
        {"no boundary, large body", {"-H", "Expect:", "-H", "Content-Type: multipart/form-data", "--data-binary",
                                     "@" + large.string()}, "multipart boundary missing", false},
        {"no boundary, expecting 100", {"-H", "Content-Type: multipart/form-data", "--data-binary",
                                        "@" + large.string()}, "multipart boundary missing", false},
    };
    // Names that Windows would change, refuse or take for a device, that would leave the project
    // level, or that no file system takes: the same on every platform.
    for (const std::string& project : std::vector<std::string>{"Site.", "CON", "con.txt", "Nul ", "aux", "COM1", "lpt1", "a?b",
                                      "a*b", "a\"b", "a<b", "a>b", "a|b", ".", "...", std::string(256, 'p')})
        cases.push_back({"project " + project, {"--form-string", "project=" + project, "-F", "device_id=A", "-F", file_part()},
                         "invalid folder name", false});
    // The length counts for the whole day folder: ten characters of date, an underscore and 245 of
    // label make 256, one more than the 255 a file name may have.
    for (const std::string& label : std::vector<std::string>{"Cam.", "a?b", std::string(245, 'c')})
        cases.push_back({"label " + label, {"-F", "project=P", "-F", "device_id=A", "--form-string", "device_label=" + label,
                                            "-F", file_part()}, "invalid folder name", false});
    for (const std::string field : {"project", "device_id", "username", "device_label"}) {
        // The reference is used up before the next emplace_back, which may move the vector's
        // elements.
        Case& c = cases.emplace_back(Case{field + " too long", {"-F", file_part()}, "field too long", false});
        for (const std::string other : {"project", "device_id"})
            if (other != field) c.curl_args.insert(c.curl_args.end(), {"-F", other + "=P"});
        // With --form-string curl sends the value as it is, while -F would give a meaning to a
        // leading "@" or "<" and to ";".
        c.curl_args.insert(c.curl_args.end(), {"--form-string", field + "=" + std::string(1025, 'x')});
    }
    // The last name fails by one character: "photo_", 13 digits of milliseconds and an extension
    // of 237 with its dot make 256.
    for (const std::string& file_name : std::vector<std::string>{"x.j?g", "x.j<g", "x." + std::string(236, 'e')})
        cases.push_back({"file name " + file_name, {"-F", "project=P", "-F", "device_id=A", "-F",
                                                    file_part() + ";filename=\"" + file_name + "\""}, "invalid file name", true});
    // With the upload root present, a photo is received inside it: any leftover would show.
    fs::create_directories(photos());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each request, so its presence afterwards tells whether this request
        // registered the device.
        fs::remove(server.base.path / "users.json");
        const HttpReply reply = server.get("/upload", c.curl_args);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false)["error"], c.error) << reply.body;
        EXPECT_EQ(fs::exists(server.base.path / "users.json"), c.registers);
        EXPECT_EQ(files_under(photos()), std::vector<std::string>{});
        // The file list above does not show empty folders, so this checks separately that no
        // project or day folder was made for a refused upload.
        EXPECT_TRUE(fs::is_empty(photos())) << "a refused upload left a folder";
    }
    EXPECT_NE(server.log().find("| WARNING | mirrovane | Missing project or device_id"), std::string::npos);
    EXPECT_NE(server.log().find("| WARNING | mirrovane | No file received"), std::string::npos);
}

TEST_F(UploadTest, SavedAsNamesTheFileExactlyAsItIsOnDisk) {
    // The expected extension is what saved_as must end with. The long one is the largest that
    // fits: "photo_", 13 digits and 236 characters with the dot make 255, one fewer than the name
    // refused in the test above.
    const struct {
        std::string file_name;
        std::string label;
        std::string extension;
    } cases[] = {
        {"pic.", "Cam", ".jpg"},
        {"pic.jpg ", "Cam", ".jpg"},
        {"pic.PNG. .", "Cam", ".jpg"},  // the last dot ends the name: no extension
        {"pic." + std::string(235, 'e'), "Cam", "." + std::string(235, 'e')},
        {"pic.jpg", "CON", ".jpg"},  // the day folder starts with the date: no device name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        const HttpReply reply = server.get("/upload", {"-F", "project=P", "-F", "device_id=A", "--form-string",
                                                        "device_label=" + c.label, "-F",
                                                        file_part() + ";filename=\"" + c.file_name + "\""});
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string saved_as = nlohmann::json::parse(reply.body)["saved_as"];
        EXPECT_TRUE(saved_as.ends_with(c.extension)) << saved_as;
        EXPECT_NE(saved_as.find("_" + c.label + sep() + "photo_"), std::string::npos) << saved_as;
        // Turns the path the server reports into one that this process can open, below the
        // server's base folder.
        const fs::path on_disk = local_path(server.base.path, saved_as);
        ASSERT_TRUE(fs::exists(on_disk)) << saved_as;
        // Listed back from the folder, the name is the one we answered with, byte for byte.
        bool listed = false;
        // Listing the folder compares the stored name itself. Asking whether the path exists is
        // not enough, as Windows also finds a file under a name whose ending it has dropped.
        for (const auto& entry : fs::directory_iterator(on_disk.parent_path()))
            listed = listed || entry.path().filename() == on_disk.filename();
        EXPECT_TRUE(listed) << saved_as;
    }
}

TEST_F(UploadTest, ABodyTheDiskCannotHoldIsRefusedBeforeItIsSent) {
    // More than any disk holds; curl sends the head, waits for 100 Continue and gets the answer.
    const HttpReply reply = server.get("/upload", {"-H", "Content-Type: multipart/form-data; boundary=b", "-H",
                                                   "Content-Length: 1000000000000000", "-H",
                                                   "Expect: 100-continue", "--data-binary", "x"});
    // The body is a single byte; only the header claims 10^15. The refusal must therefore rest on
    // the announced length, compared with the free space before anything is received.
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false)["error"], "insufficient storage") << reply.body;
    // Without the interim answer curl has not been told to send, so the client learns of the
    // refusal before it spends any traffic on the body.
    EXPECT_EQ(reply.headers.find("100 Continue"), std::string::npos) << reply.headers;
    EXPECT_FALSE(fs::exists(server.base.path / "users.json"));
    EXPECT_FALSE(fs::exists(photos()));
    EXPECT_NE(server.log().find("| WARNING | mirrovane | Not enough free space"), std::string::npos);
}

// Uploads announced at the same time that would fill the disk together: each fits alone, but
// only those that fit with the others still receiving are let in, and the rest learn it before
// they send their bodies. The reserve is set so that 4,000 MiB stay usable: the margins, 800 MiB,
// outlast the copies of the server (hundreds of MiB in a sanitizer build) that tests running
// beside this one make and remove on the same file system.
TEST(FreeSpaceReserve, UploadsThatWouldFillTheDiskTogetherAreRefusedBeforeTheirBodies) {
    constexpr std::uint64_t MIB = 1024 * 1024;
    const TempDir probe;
    // The server's copy of itself lands on the same file system after this reading: a build
    // with sanitizers is hundreds of MiB.
    const std::uint64_t available = fs::space(probe.path).available - fs::file_size(server_binary());
    // Leaves 4,000 MiB above the reserve. Two uploads of 1,600 MiB take 3,200 and leave 800 to
    // spare, while a third would need 4,800, which is 800 too many.
    const std::int64_t reserve = static_cast<std::int64_t>(available / MIB) - 4000;
    // Too little free space would call for a reserve below one, and too much for one above the
    // largest setting, so the arithmetic above could not be set up.
    if (reserve < 1 || reserve > MAX_RESERVE_FREE_MIB) GTEST_SKIP() << "a file system of 4 GiB to 1 TiB free";
    RunningServer server(", \"reserve_free_mib\": " + std::to_string(reserve));
    // The clients are kept until the end, because an upload counts against the others only while
    // its connection is open. If each were closed at the end of its round, all four would be let
    // in.
    std::vector<std::unique_ptr<RawClient>> uploads;
    std::vector<std::string> answers;
    for (int upload = 0; upload < 4; ++upload) {
        uploads.push_back(std::make_unique<RawClient>(server.port));
        uploads.back()->send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Content-Length: " + std::to_string(1600 * MIB) + "\r\nExpect: 100-continue\r\n\r\n");
        // Waits for each answer before the next upload is announced, which fixes the order: the
        // first two are let in, the last two refused. No body is ever sent.
        const std::string& received = uploads.back()->read_until("\r\n\r\n");
        answers.push_back(received.substr(0, received.find("\r\n")));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"HTTP/1.1 100 Continue", "HTTP/1.1 100 Continue",
                                                 "HTTP/1.1 507 Insufficient Storage", "HTTP/1.1 507 Insufficient Storage"}));
}

// A store on a file system smaller than the reserve: warned of at start-up, and usable once
// the reserve is lowered. The test's file system plays the small one under the largest reserve.
TEST(FreeSpaceReserve, ALargerReserveThanTheFileSystemIsWarnedOfAndZeroTurnsItOff) {
    for (const std::int64_t reserve : {MAX_RESERVE_FREE_MIB, std::int64_t{0}}) {
        SCOPED_TRACE(reserve);
        RunningServer server(", \"reserve_free_mib\": " + std::to_string(reserve));
        // The reserve is in MiB, so shifting by 20 bits gives bytes. On a file system at least
        // that large the reserve would not exceed its capacity and the warning would not be due.
        if (reserve > 0 && fs::space(server.base.path).capacity >= static_cast<std::uint64_t>(reserve) << 20)
            GTEST_SKIP() << "a file system of a tebibyte or more";
        const fs::path photo = server.base.path / "IMG_0042.JPG";
        write_file(photo, "jpeg bytes");
        const HttpReply reply =
            server.get("/upload", {"-F", "project=P", "-F", "device_id=A", "-F", "file=@" + photo.string()});
        // Even ten bytes are refused while the reserve is larger than the whole file system. With
        // zero the same upload on the same disk must succeed.
        EXPECT_EQ(reply.status, reserve > 0 ? 507 : 200) << reply.body;
        const bool warned = server.log().find("| WARNING | mirrovane | The upload root's file system holds") != std::string::npos;
        EXPECT_EQ(warned, reserve > 0) << server.log();
    }
}

TEST_F(UploadTest, OutsideTextCannotBreakTheRegistryOrForgeLogLines) {
    // Neither 0xff nor a lone 0xc3 is valid UTF-8: the first occurs in no character and the second
    // lacks the byte that must follow. The note tries to begin a log line of its own.
    const HttpReply reply = post({"project=P", "device_id=A", "device_label=Cam\xff", "username=\xc3",
                                  "note=x\r\n2026-01-01 00:00:00 | ERROR | mirrovane | forged", file_part()});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string users = read_file(server.base.path / "users.json");
    EXPECT_NE(users.find(R"("username": "\ufffd")"), std::string::npos) << users;
    EXPECT_NE(users.find(R"("device_label": "Cam\ufffd")"), std::string::npos) << users;
    const std::string log = server.log();
    // Only a line that begins with this date would be a forged one. The text itself may appear,
    // with its line end escaped inside the FORM line, as the next check requires.
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("note":"x\r\n2026-01-01 00:00:00 | ERROR | mirrovane | forged")"), std::string::npos) << log;
}

TEST_F(UploadTest, NeverReplacesAStoredPhoto) {
    // Every name the next few seconds could produce is already taken.
    const fs::path day = photos() / "P" / (local_date() + "_A");
    fs::create_directories(day);
    const std::int64_t now = now_ms();
    // Plants 3,000 files, one for each millisecond of the next three seconds, under exactly the
    // names an upload in that time would try first.
    for (std::int64_t ms = now; ms < now + 3000; ++ms) write_file(day / ("photo_" + std::to_string(ms) + ".jpg"), "old");
    // A file name without a dot gets the extension .jpg, the same as the planted files. With
    // another extension no name would collide.
    const HttpReply reply = post({"project=P", "device_id=A", file_part() + ";filename=blob"});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string saved_as = nlohmann::json::parse(reply.body)["saved_as"];
    // The photo must still have a name of the usual form, digits only, even though it had to avoid
    // the ones already taken.
    EXPECT_TRUE(std::regex_search(saved_as, std::regex(R"(photo_(\d+)\.jpg$)")));
    EXPECT_TRUE(read_file(local_path(server.base.path, saved_as)) == photo_bytes) << saved_as;
    // Reads all the planted files again, since replacing a single one would lose a photo while the
    // answer still looked right.
    for (std::int64_t ms = now; ms < now + 3000; ++ms)
        ASSERT_EQ(read_file(day / ("photo_" + std::to_string(ms) + ".jpg")), "old") << ms;
}

TEST_F(UploadTest, AFailureWhileStoringAnswers500AndKeepsTheRegistryWrite) {
    fs::create_directories(photos());
    // A regular file where the project folder belongs makes creating the folder fail, a storage
    // error that arises only after the form has been accepted.
    write_file(photos() / "Blocked", "a file where the project folder should be");
    const HttpReply reply = post({"project=Blocked", "device_id=A", file_part()});
    EXPECT_EQ(reply.status, 500);
    // The client gets a fixed text without the cause; the kind of exception is looked for in the
    // log below.
    EXPECT_EQ(reply.body, R"({"error":"server_error","message":"An unexpected server error occurred."})");
    EXPECT_TRUE(fs::exists(server.base.path / "users.json"));
    // The blocking file must be all there is: the photo received before the failure has been
    // removed.
    EXPECT_EQ(files_under(photos()), std::vector<std::string>{"Blocked"});
    const std::string log = server.log();
    EXPECT_NE(log.find("| ERROR | mirrovane | Unhandled server error"), std::string::npos) << log;
    EXPECT_NE(log.find("filesystem_error"), std::string::npos) << log;
}

TEST_F(UploadTest, ARetryWithTheSameKeyGetsTheFirstAnswerAndStoresNothing) {
    const std::vector<std::string> retried = {"-H", "Idempotency-Key: 7f3c-a1", "-F", "project=P", "-F", "device_id=A",
                                              "-F", file_part()};
    const HttpReply first = server.get("/upload", retried);
    ASSERT_EQ(first.status, 200) << first.body;
    // The digest in the answer is of the photo's bytes alone, not of the multipart body around
    // them, so a device can check it against its own file.
    EXPECT_EQ(nlohmann::json::parse(first.body)["sha256"], to_hex(hash_of(HashAlgorithm::sha256, photo_bytes)));
    EXPECT_EQ(first.headers.find("Idempotency-Replayed"), std::string::npos) << first.headers;
    // Taken after the first upload and compared after each retry, so that a replay which wrote the
    // registry again would show.
    const FileIdentity registry = file_identity(server.base.path / "users.json");

    // The body must match the first answer byte for byte, saved_as included. The header alone
    // tells a replay from a new upload.
    const auto expect_replayed = [&](const HttpReply& reply) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, first.body);
        EXPECT_NE(reply.headers.find("Idempotency-Replayed: true"), std::string::npos) << reply.headers;
        EXPECT_EQ(files_under(photos()).size(), 1u);
        EXPECT_EQ(file_identity(server.base.path / "users.json"), registry);
    };
    expect_replayed(server.get("/upload", retried));
    EXPECT_NE(server.log().find("| INFO | mirrovane | Upload replayed for idempotency key 7f3c-a1"), std::string::npos);

    // The answer outlives the server: a device whose answer was lost in a restart still gets it.
    ASSERT_EQ(stop_server(server.process), 0);
    // Started in the same base folder, so it opens the same records and photos. The new process
    // has nothing in memory, and the replay can come only from what was on disk.
    server.process = launch(server.exe, server.base.path);
    ASSERT_TRUE(wait_until_listening(server.process, server.port));
    expect_replayed(server.get("/upload", retried));
}

TEST_F(UploadTest, AnUnusableIdempotencyKeyIsRefusedBeforeTheBody) {
    // "Idempotency-Key;" with a semicolon is curl's way to send a header with an empty value; with
    // a colon and nothing after it, curl would leave the header out.
    const struct {
        std::string name;
        std::string header;
    } cases[] = {
        {"empty", "Idempotency-Key;"},
        {"too long", "Idempotency-Key: " + std::string(256, 'k')},
        {"space inside", "Idempotency-Key: a b"},
        {"not ASCII", "Idempotency-Key: caf\xc3\xa9"},
        {"tab inside", "Idempotency-Key: a\tb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = server.get("/upload", {"-H", c.header, "-F", "project=P", "-F", "device_id=A", "-F", file_part()});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false)["error"], "invalid idempotency key") << reply.body;
    }
    // Checked once after all the cases, since none of them may have created either. The absent
    // FORM line shows that the fields did not get as far as being logged.
    EXPECT_FALSE(fs::exists(server.base.path / "users.json"));
    EXPECT_FALSE(fs::exists(photos()));
    EXPECT_EQ(server.log().find("FORM:"), std::string::npos);
    // The longest key there can be is taken.
    const HttpReply longest = server.get("/upload", {"-H", "Idempotency-Key: " + std::string(255, '~'), "-F", "project=P",
                                                     "-F", "device_id=A", "-F", file_part()});
    EXPECT_EQ(longest.status, 200) << longest.body;
}

TEST_F(UploadTest, AContentDigestIsCheckedAgainstTheWholeBody) {
    // Built by hand because the digest covers the exact bytes of the body, and with -F curl would
    // pick a boundary that is not known beforehand.
    const std::string body = std::string(upload_body_head()) + photo_bytes + std::string(UPLOAD_TAIL);
    const fs::path body_file = server.base.path / "body.bin";
    write_file(body_file, body);
    const auto send = [&](const std::string& digest) {
        return server.get("/upload", {"-H", "Content-Type: multipart/form-data; boundary=XyZ", "-H", "Content-Digest: " + digest,
                                      "--data-binary", "@" + body_file.string()});
    };
    const std::string sha256 = hash_of(HashAlgorithm::sha256, body);
    const std::string photo_sha256 = hash_of(HashAlgorithm::sha256, photo_bytes);

    // A body that is not what was sent: the digest of the photo alone, or a malformed value.
    for (const std::string& digest : {"sha-256=:" + base64(photo_sha256) + ":", "sha-512=:" + base64(sha256) + ":",
                                      "sha-256=" + base64(sha256)}) {
        // The first value is well formed but covers only the photo. The second puts the 32 bytes
        // of a SHA-256 under sha-512, which has 64. The third lacks the colons that enclose a byte
        // sequence.
        SCOPED_TRACE(digest);
        const HttpReply reply = send(digest);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false)["error"], "content digest mismatch") << reply.body;
    }
    EXPECT_FALSE(fs::exists(server.base.path / "users.json"));
    EXPECT_TRUE(!fs::exists(photos()) || files_under(photos()).empty());
    EXPECT_EQ(server.log().find("FORM:"), std::string::npos);

    // The algorithm the server does not check is passed over, while both digests it does know are
    // right. Their order in the header makes no difference.
    const HttpReply reply = send("unixsum=:AAAA:, sha-512=:" + base64(hash_of(HashAlgorithm::sha512, body)) +
                                 ":, sha-256=:" + base64(sha256) + ":");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Parsed with the order kept, since the plain json type sorts its keys and the check for the
    // last one would mean nothing.
    const auto answer = nlohmann::ordered_json::parse(reply.body);
    EXPECT_EQ(answer["sha256"], to_hex(photo_sha256));
    EXPECT_EQ(std::prev(answer.end()).key(), "sha256");  // after saved_as
    EXPECT_TRUE(read_file(local_path(server.base.path, answer["saved_as"])) == photo_bytes);

    // A device that sends neither header sees no new key and leaves no records.
    const HttpReply plain = post({"project=P", "device_id=A", file_part()});
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_FALSE(nlohmann::json::parse(plain.body).contains("sha256"));
    // An upload without a key is not entered in the records, so the count stays at zero after both
    // successful uploads here.
    EXPECT_EQ(records_in(server.base.path / "idempotency.sqlite3"), 0);
}

TEST_F(UploadTest, HeadersSentOnSeveralLinesAreReadWhole) {
    const std::string body = std::string(upload_body_head()) + photo_bytes + std::string(UPLOAD_TAIL);
    const fs::path body_file = server.base.path / "body.bin";
    write_file(body_file, body);
    const std::string sha256 = base64(hash_of(HashAlgorithm::sha256, body));
    const std::string sha512 = base64(hash_of(HashAlgorithm::sha512, body));
    const std::string wrong256 = base64(hash_of(HashAlgorithm::sha256, photo_bytes));
    const std::string wrong512 = base64(hash_of(HashAlgorithm::sha512, photo_bytes));
    std::string unpadded = sha256;
    // 32 bytes make 44 characters of base64 with a single "=" at the end, so cutting from the
    // first one leaves 43.
    unpadded.erase(unpadded.find('='));
    // The first refusal shows that one right digest does not excuse a wrong one on another line.
    // In the quoted case the right digest is only text inside the value of foo; splitting at
    // commas without regard to quotes would take it for a member.
    const struct {
        std::string name;
        std::vector<std::string> lines;
        int status;
        const char* error;  // for a refusal
    } cases[] = {
        {"right sha-256 line, wrong sha-512 line",
         {"Content-Digest: sha-256=:" + sha256 + ":", "Content-Digest: sha-512=:" + wrong512 + ":"}, 400,
         "content digest mismatch"},
        {"a quoted string hiding the right digest",
         {"Content-Digest: sha-256=:" + wrong256 + ":, foo=\"z, sha-256=:" + sha256 + ":;x\""}, 400,
         "content digest mismatch"},
        {"two right lines", {"Content-Digest: sha-512=:" + sha512 + ":", "Content-Digest: sha-256=:" + sha256 + ":"}, 200},
        {"no base64 padding", {"Content-Digest: sha-256=:" + unpadded + ":"}, 200},
        {"the same key on two lines", {"Idempotency-Key: k-1", "Idempotency-Key: k-1"}, 400, "invalid idempotency key"},
        {"two keys", {"Idempotency-Key: k-2", "Idempotency-Key: k-3"}, 400, "invalid idempotency key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-H", "Content-Type: multipart/form-data; boundary=XyZ"};
        for (const std::string& line : c.lines) args.insert(args.end(), {"-H", line});
        args.insert(args.end(), {"--data-binary", "@" + body_file.string()});
        const HttpReply reply = server.get("/upload", args);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The accepted cases leave error null, so it may be compared only for refusals.
        if (c.status != 200) {
            EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false)["error"], c.error) << reply.body;
        }
    }
    // Two of the six cases are accepted, and only these may have stored a photo.
    EXPECT_EQ(files_under(photos()).size(), 2u);
}

// The start of a multipart upload (fields, then the file part's head), for raw clients.
std::string upload_head(std::size_t photo_size, std::size_t declared_size = 0) {
    const std::string body_head(upload_body_head());
    // Zero means that the true length is worked out from the three pieces. A larger declared size
    // makes the server wait for bytes that do not come.
    const std::size_t length = declared_size ? declared_size : body_head.size() + photo_size + UPLOAD_TAIL.size();
    return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body_head;
}

TEST_F(UploadTest, StoppingLetsAnUploadInFlightFinish) {
    RawClient client(server.port);
    client.send(upload_head(photo_bytes.size()) + photo_bytes.substr(0, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    signal_process(server.process, server_is_windows_build() ? SIGINT : SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.send(photo_bytes.substr(1000) + std::string(UPLOAD_TAIL));
    const std::string answer = client.read_until("", std::chrono::seconds(20));
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_EQ(wait_for_exit(server.process, std::chrono::seconds(30)), 0);
    EXPECT_EQ(files_under(photos()).size(), 1u);
    EXPECT_NE(server.log().find("Server stopped (0 requests unfinished)"), std::string::npos) << server.log();
}

TEST_F(UploadTest, AClientThatDisconnectsMidBodyLeavesNothingBehind) {
    // Made beforehand so that the photo is received inside it, where the loop below can see the
    // partial file.
    fs::create_directories(photos());
    auto client = std::make_unique<RawClient>(server.port);
    // Promises 10,000,000 bytes but sends little over 307,000, so the server keeps the partial
    // photo open and waits for more.
    client->send(upload_head(photo_bytes.size(), 10000000) + photo_bytes);
    // The partial photo is being received now; then the client goes away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls instead of sleeping for a fixed time. This loop and the next share one deadline of ten
    // seconds, and the checks after them decide whether the state was reached.
    while (files_under(photos()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(files_under(photos()).size(), 1u);
    // Destroying the client closes the connection, which is how the server learns that the rest
    // will not arrive.
    client.reset();
    while (!files_under(photos()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(files_under(photos()), std::vector<std::string>{});
    // The device is registered only once the body is complete, so an upload broken off leaves no
    // trace of it.
    EXPECT_FALSE(fs::exists(server.base.path / "users.json"));
    EXPECT_EQ(server.get("/health").status, 200);
}

TEST_F(UploadTest, ConcurrentUploadsFromManyDevicesAllLand) {
    constexpr int devices = 16;
    std::vector<Process> clients;
    for (int d = 0; d < devices; ++d) {
        // Each client has its own files for the answer and the output, since they all run at once
        // in the same folder.
        const std::string prefix = (server.base.path / ("client" + std::to_string(d))).string();
        // curl is started directly and not through server.get(), so that all 16 can run side by
        // side. The answer's body goes to a file and -w prints the status code, which leaves just
        // "200" on the standard output.
        std::vector<std::string> argv{"curl", "-sS", "-o", prefix + ".body", "-w", "%{http_code}", "-F", "project=P",
                                      "-F", "device_id=dev-" + std::to_string(d), "-F", file_part(),
                                      base_url(server.port) + "/upload"};
        // Placed right after the program's name, where curl takes it as an option for the request
        // that follows.
        if (over_tls()) argv.insert(argv.begin() + 1, {"--cacert", test_ca().ca.string()});
        clients.push_back(start_process(argv, server.base.path, {}, prefix));
    }
    for (auto& client : clients) {
        EXPECT_EQ(wait_for_exit(client, std::chrono::seconds(60)), 0);
        EXPECT_EQ(read_file(client.out), "200");
    }
    // One photo per device, and each device has its own day folder, so the count shows that no
    // upload was lost.
    EXPECT_EQ(files_under(photos()).size(), static_cast<std::size_t>(devices));
    const std::string users = read_file(server.base.path / "users.json");
    // The registry is one file that all 16 requests change. A device missing here would mean that
    // one write had been made from an older copy and undone another's. The quotes keep dev-1 from
    // matching dev-10.
    for (int d = 0; d < devices; ++d)
        EXPECT_NE(users.find("\"dev-" + std::to_string(d) + "\""), std::string::npos) << d;
}

}  // namespace
}  // namespace mirrovane::testing
