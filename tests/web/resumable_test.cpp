// Uploads sent in several requests, spoken by hand: what devices of both protocols get, and
// what is kept when a request is refused.

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/hash.hpp"
#include "support/s3_gateway.hpp"
#include "support/server.hpp"

namespace mirrovane::testing {
namespace {

// Builds an Upload-Metadata value: each key, a space and its value in base64, the pairs joined by
// commas, so {"project", "P"} becomes "project UA==". A still empty text marks the first pair,
// which gets no comma before it. Keys go in as they are, so one holding a space or a comma would
// break the format.
std::string metadata(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string text;
    for (const auto& [key, value] : fields) text += (text.empty() ? "" : ",") + key + " " + base64(value);
    return text;
}

// The default for create. Cases that need a faulty set either build their own with metadata or
// append to this one, as the repeated key does.
const std::string PHOTO_FIELDS = metadata({{"project", "Site"}, {"device_id", "cam-1"}, {"filename", "IMG_1.jpg"}});

// A header's value in a reply, or empty.
std::string header(const HttpReply& reply, const std::string& name) {
    // The name goes into the pattern unescaped, so it must hold no characters special to a regex.
    // Anchoring it at a line start keeps "Offset" from matching inside "Upload-Offset", and case
    // is ignored because HTTP header names have none.
    const std::regex line("(^|\r\n)" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch found;
    // The first match wins. Where the headers begin with an interim 104 answer, its Location is
    // the one returned.
    return std::regex_search(reply.headers, found, line) ? found[2].str() : std::string();
}

// A running server with the requests of the tus protocol as helpers. They add the Tus-Resumable
// header themselves; tests of the other protocol, the draft, call get directly with their own
// headers.
struct ResumableServer : RunningServer {
    using RunningServer::RunningServer;

    fs::path photos() const { return base.path / "photos"; }
    // Request bodies go through a file because random bytes may hold a NUL, which no command-line
    // argument can carry. The name comes from a hash of the content, so different pieces get files
    // of their own and equal ones share one. The files lie beside the photos folder, not in it, so
    // they never show up when stored files are counted.
    fs::path file_of(const std::string& bytes) const {
        const fs::path path = base.path / ("body-" + std::to_string(std::hash<std::string>{}(bytes)));
        write_file(path, bytes);
        return path;
    }
    // Announces an upload by its length and metadata without sending any of its bytes; those
    // follow through patch, at the URL in the reply's Location.
    HttpReply create(std::uint64_t length, const std::string& fields = PHOTO_FIELDS,
                     std::vector<std::string> extra = {}) const {
        extra.insert(extra.end(), {"-X", "POST", "-H", "Tus-Resumable: 1.0.0", "-H",
                                   "Upload-Length: " + std::to_string(length), "-H", "Upload-Metadata: " + fields});
        return get("/files/", extra);
    }
    // Sends bytes as the piece starting at offset. Neither is checked here, so a test can claim an
    // offset that does not fit. The caller's extra options stand ahead of the standard ones.
    HttpReply patch(const std::string& url, std::uint64_t offset, const std::string& bytes,
                    std::vector<std::string> extra = {}) const {
        extra.insert(extra.end(), {"-X", "PATCH", "-H", "Tus-Resumable: 1.0.0", "-H",
                                   "Upload-Offset: " + std::to_string(offset), "-H",
                                   "Content-Type: application/offset+octet-stream", "--data-binary",
                                   "@" + file_of(bytes).string()});
        return get(url, extra);
    }
    // The option -I makes this a HEAD request: the answer is in the status and headers alone, with
    // no body to read an error from.
    HttpReply head(const std::string& url) const { return get(url, {"-I", "-H", "Tus-Resumable: 1.0.0"}); }
    // Finished photos only, as paths relative to photos(). A partial upload lies under .uploads
    // with a hexadecimal name, which cannot contain "photo_", so it is not counted.
    std::vector<std::string> photo_files() const {
        std::vector<std::string> found;
        for (const std::string& file : files_under(photos()))
            if (file.find("photo_") != std::string::npos) found.push_back(file);
        return found;
    }
};

// Sends 307200 bytes in three pieces, from 0, 100000 and 200000. The last brings 107200 bytes and
// reaches the announced length, which is what completes the upload: no separate request says so.
TEST(ResumableUpload, ATusUploadInPiecesIsStoredAndAnsweredAsAPostWouldBe) {
    ResumableServer server(", \"metrics\": true");
    const std::string photo = random_bytes(300 * 1024);
    const HttpReply created = server.create(photo.size());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string url = header(created, "Location");
    EXPECT_TRUE(std::regex_match(url, std::regex("/files/[0-9a-f]{32}"))) << url;
    EXPECT_EQ(header(created, "Upload-Offset"), "0");

    const HttpReply first = server.patch(url, 0, photo.substr(0, 100000));
    EXPECT_EQ(first.status, 204);
    EXPECT_EQ(header(first, "Upload-Offset"), "100000");
    EXPECT_EQ(header(server.head(url), "Upload-Offset"), "100000");
    EXPECT_TRUE(server.photo_files().empty()) << "a partial upload took a photo's name";
    // The next piece as a client behind a proxy that drops PATCH sends it.
    const HttpReply second = server.get(url, {"-X", "POST", "-H", "X-HTTP-Method-Override: PATCH", "-H",
                                              "Tus-Resumable: 1.0.0", "-H", "Upload-Offset: 100000", "-H",
                                              "Content-Type: application/offset+octet-stream", "--data-binary",
                                              "@" + server.file_of(photo.substr(100000, 100000)).string()});
    EXPECT_EQ(second.status, 204) << second.body;
    EXPECT_EQ(header(second, "Upload-Offset"), "200000");
    const std::string rest = photo.substr(200000);
    // The checksum covers the bytes of this one request, not the whole photo. Its form is the
    // algorithm's name, a space and the digest in base64.
    const std::string checksum = "sha1 " + base64(hash_of(HashAlgorithm::sha1, rest));
    const HttpReply last = server.patch(url, 200000, rest, {"-H", "Upload-Checksum: " + checksum});
    EXPECT_EQ(last.status, 204) << last.body;
    EXPECT_EQ(header(last, "Upload-Offset"), std::to_string(photo.size()));

    // The last PATCH was answered with 204, which has no body, so what a plain POST would have
    // returned is fetched from the upload's own URL.
    const HttpReply result = server.get(url);
    ASSERT_EQ(result.status, 200);
    const auto answer = nlohmann::json::parse(result.body);
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["project"], "Site");
    EXPECT_EQ(answer["device_id"], "cam-1");
    const std::string saved_as = answer["saved_as"];
    // Either slash is accepted, as the separator depends on the platform. Of the device's name
    // IMG_1.jpg only the extension remains in the stored name.
    EXPECT_TRUE(std::regex_match(saved_as, std::regex(R"(photos[/\\]Site[/\\]\d{4}-\d\d-\d\d_cam-1[/\\]photo_\d+\.jpg)")))
        << saved_as;
    EXPECT_TRUE(read_file(local_path(server.base.path, saved_as)) == photo);
    EXPECT_EQ(server.photo_files().size(), 1u);
    EXPECT_NE(read_file(server.base.path / "users.json").find("cam-1"), std::string::npos);
    EXPECT_NE(server.log().find("Saved file to: " + saved_as), std::string::npos);

    const std::string metrics = server.get("/metrics").body;
    // The bytes are 300 * 1024, each counted once over the three pieces. The resumed count is 1
    // although two pieces followed the first. The newlines around each line demand a whole match:
    // without the last one, "total 1" would also be found in "total 10".
    for (const std::string line : {"mirrovane_partial_upload_bytes_total 307200", "mirrovane_partial_uploads_resumed_total 1",
                                   "mirrovane_partial_uploads_in_progress 0"})
        EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line;
}

// A metadata key is the device's bytes, not always UTF-8: kept as text, it fails nothing.
TEST(ResumableUpload, AMetadataKeyThatIsNotUtf8IsKeptAsText) {
    ResumableServer server("");
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text. The key also stands without a value.
    const HttpReply created = server.create(3, PHOTO_FIELDS + ",x\xff\xfe");
    ASSERT_EQ(created.status, 201) << created.body;
    // Three bytes are the whole announced length, so this one request also takes the upload
    // through to being stored, with the odd key among its metadata.
    EXPECT_EQ(server.patch(header(created, "Location"), 0, "abc").status, 204);
    EXPECT_EQ(server.photo_files().size(), 1u);
}

TEST(ResumableUpload, TurnedOffTheyAreNotServedAndPostUploadIgnoresTheirFields) {
    ResumableServer server(", \"resumable\": false");
    EXPECT_EQ(server.get("/files/", {"-X", "OPTIONS"}).status, 404);
    EXPECT_EQ(server.create(10).status, 404);
    const fs::path photo = server.file_of(random_bytes(1000));
    // With the feature on, these two headers would announce the first part of a longer upload.
    // Here the form must be stored at once: 200 instead of 201, and no Location to resume at.
    const HttpReply reply = server.get("/upload", {"-H", "Upload-Draft-Interop-Version: 6", "-H", "Upload-Complete: ?0",
                                                   "-F", "project=P", "-F", "device_id=d", "-F",
                                                   "file=@" + photo.string() + ";filename=a.jpg"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(header(reply, "Location"), "");
    EXPECT_EQ(server.photo_files().size(), 1u);
}

// The draft on POST /upload: a form sent in two requests is read as the form once whole, and the
// request that completes it gets POST /upload's own answer.
TEST(ResumableUpload, AFormSentInTwoRequestsGetsTheUploadsOwnAnswer) {
    ResumableServer server;
    const std::string photo = random_bytes(200 * 1024);
    const std::string boundary = "b0undary";
    // The form is written out by hand so that it can be cut at an exact byte. The fields and part
    // headers take well under 1000 bytes, so the cut at 1000 falls inside the photo's own bytes,
    // after the file part has begun.
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\nSite\r\n--" +
                             boundary + "\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\ncam-2\r\n--" +
                             boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" +
                             photo + "\r\n--" + boundary + "--\r\n";
    const std::vector<std::string> draft{"-H", "Upload-Draft-Interop-Version: 6"};
    std::vector<std::string> first = draft;
    // Upload-Complete: ?0 is a structured-field false: more will follow. No total length is
    // announced, so only a later ?1 can end this upload.
    first.insert(first.end(), {"-X", "POST", "-H", "Upload-Complete: ?0", "-H",
                               "Content-Type: multipart/form-data; boundary=" + boundary, "--data-binary",
                               "@" + server.file_of(form.substr(0, 1000)).string()});
    const HttpReply created = server.get("/upload", first);
    ASSERT_EQ(created.status, 201) << created.body;
    // Offsets count bytes of the form as sent, its boundaries and part headers included, not bytes
    // of the photo.
    EXPECT_EQ(header(created, "Upload-Offset"), "1000");
    const std::string url = header(created, "Location");
    // Told before its body was read, so that a device cut off in the first request can resume.
    EXPECT_TRUE(std::regex_search(created.headers, std::regex("^HTTP/1.1 104 Upload Resumption Supported\r\n"
                                                              "Location: " + url + "\r\n")))
        << created.headers;
    const HttpReply head = server.get(url, {"-I", "-H", "Upload-Draft-Interop-Version: 6"});
    EXPECT_EQ(head.status, 204);
    EXPECT_EQ(header(head, "Upload-Complete"), "?0");
    EXPECT_EQ(header(head, "Content-Length"), "0");

    std::vector<std::string> last = draft;
    // Continues at byte 1000 with the rest of the form and declares it complete. The content type
    // is that of a partial upload; the form's own type and boundary were given only in the first
    // request.
    last.insert(last.end(), {"-X", "PATCH", "-H", "Upload-Offset: 1000", "-H", "Upload-Complete: ?1", "-H",
                             "Content-Type: application/partial-upload", "--data-binary",
                             "@" + server.file_of(form.substr(1000)).string()});
    const HttpReply done = server.get(url, last);
    ASSERT_EQ(done.status, 200) << done.body;
    const auto answer = nlohmann::json::parse(done.body);
    EXPECT_EQ(answer["device_id"], "cam-2");
    EXPECT_TRUE(read_file(local_path(server.base.path, answer["saved_as"])) == photo);
    // Its answer lost, the device asks again: the same answer, nothing stored twice.
    const HttpReply again = server.get(url, {"-X", "PATCH", "-H", "Upload-Draft-Interop-Version: 6", "-H",
                                             "Upload-Offset: " + std::to_string(form.size()), "-H",
                                             "Upload-Complete: ?1"});
    EXPECT_EQ(again.status, 200);
    // The repeated request has no body and names the form's full size as its offset, since
    // everything had already arrived. The answers are compared as parsed JSON, so spacing and key
    // order do not matter.
    EXPECT_EQ(nlohmann::json::parse(again.body), answer);
    EXPECT_EQ(server.photo_files().size(), 1u);
}

// Leaves an upload at 400 of its 1000 bytes, then sends one faulty request after another. Each
// must be refused with its own status and error, and must leave those 400 bytes, the number of
// kept files and the absence of photos unchanged.
TEST(ResumableUpload, RefusalsKeepNothingTheyShouldNot) {
    ResumableServer server(", \"resumable_max_mib\": 1");
    const std::string photo = random_bytes(1000);
    const HttpReply made = server.create(photo.size());
    ASSERT_EQ(made.status, 201);
    const std::string url = header(made, "Location");
    ASSERT_EQ(server.patch(url, 0, photo.substr(0, 400)).status, 204);

    // One byte more than announced, so that the case "past its length" has 601 bytes to send from
    // 400: 1001 in all, against a length of 1000.
    const std::string longer = photo + "x";
    // With its defaults this would be a valid piece, 100 bytes at offset 400, so each case spoils
    // just one thing. The bytes are taken from position 400 whatever offset is claimed.
    const auto patch_with = [&](std::vector<std::string> extra, std::uint64_t offset = 400, std::size_t bytes = 100) {
        return server.patch(url, offset, longer.substr(400, bytes), std::move(extra));
    };
    // Requests are held as functions so that each is sent inside the loop, after the kept files
    // have been counted. An empty error means the body is not looked at: those cases are HEAD
    // requests, whose replies have none.
    const struct {
        std::string name;
        std::function<HttpReply()> request;
        int status;
        std::string error;
    } cases[] = {
        {"no project", [&] { return server.create(10, metadata({{"device_id", "d"}, {"filename", "a.jpg"}})); }, 400,
         "project or device_id missing"},
        {"no file name", [&] { return server.create(10, metadata({{"project", "P"}, {"device_id", "d"}})); }, 400,
         "no file uploaded"},
        {"reserved project", [&] { return server.create(10, metadata({{"project", ".uploads"}, {"device_id", "d"}, {"filename", "a.jpg"}})); },
         400, "reserved folder name"},
        {"bad metadata", [&] { return server.create(10, "project !!!,device_id ZA=="); }, 400, "invalid upload metadata"},
        {"repeated key", [&] { return server.create(10, PHOTO_FIELDS + ",project UA=="); }, 400, "invalid upload metadata"},
        {"over the size cap", [&] { return server.create(2 * 1024 * 1024); }, 413, "upload too large"},
        {"no length", [&] { return server.get("/files/", {"-X", "POST", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Metadata: " + PHOTO_FIELDS}); },
         400, "Upload-Length missing or invalid"},
        {"other tus version", [&] { return server.get(url, {"-I", "-H", "Tus-Resumable: 0.2.2"}); }, 412, ""},
        {"wrong offset", [&] { return patch_with({}, 0); }, 409, "upload offset mismatch"},
        {"offset ahead", [&] { return patch_with({}, 500); }, 409, "upload offset mismatch"},
        {"bad offset", [&] { return server.get(url, {"-X", "PATCH", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Offset: -1", "-H", "Content-Type: application/offset+octet-stream"}); },
         400, "Upload-Offset missing or invalid"},
        {"wrong content type", [&] { return patch_with({"-H", "Content-Type: application/octet-stream"}); }, 415,
         "content type must be application/offset+octet-stream"},
        {"past its length", [&] { return patch_with({}, 400, 601); }, 413, "upload longer than its length"},
        {"checksum mismatch", [&] { return patch_with({"-H", "Upload-Checksum: sha256 " + base64(std::string(32, 'x'))}); },
         460, "checksum mismatch"},
        {"unknown checksum", [&] { return patch_with({"-H", "Upload-Checksum: md5 " + base64(std::string(16, 'x'))}); },
         400, "unsupported checksum algorithm"},
        {"unknown upload", [&] { return server.head("/files/0123456789abcdef0123456789abcdef"); }, 404, ""},
        {"unknown append", [&] { return server.patch("/files/0123456789abcdef0123456789abcdef", 0, "x"); }, 404,
         "upload not found"},
        {"result before the end", [&] { return server.get(url); }, 409, "upload not complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew before each request and compared with the count after it, so the test need
        // not know how many files the server keeps for one upload.
        const std::size_t kept = files_under(server.photos() / ".uploads").size();
        const HttpReply reply = c.request();
        EXPECT_EQ(reply.status, c.status);
        if (!c.error.empty()) {
            EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false)["error"], c.error) << reply.body;
        }
        EXPECT_EQ(files_under(server.photos() / ".uploads").size(), kept) << "a refused creation kept an upload";
        // The checksum case matters most here: its 100 bytes did reach the server, yet the offset
        // must not move to 500.
        EXPECT_EQ(header(server.head(url), "Upload-Offset"), "400");
        EXPECT_TRUE(server.photo_files().empty());
    }
    // Cutting the 7 characters of "/files/" from the URL leaves the upload's id, which is also the
    // name of its partial file. The offset alone would not show refused bytes left on disk.
    EXPECT_TRUE(read_file(server.photos() / ".uploads" / url.substr(7)) == photo.substr(0, 400));
    // After all that, the upload goes on and ends whole.
    EXPECT_EQ(server.patch(url, 400, photo.substr(400)).status, 204);
    // Must stop the test on failure, since the next line takes the first element.
    ASSERT_EQ(server.photo_files().size(), 1u);
    EXPECT_TRUE(read_file(server.photos() / server.photo_files()[0]) == photo);
}

TEST(ResumableUpload, TerminatedOrExpiredUploadsLeaveNothing) {
    ResumableServer server(", \"resumable_hours\": 0.0003");  // about a second
    const HttpReply made = server.create(100);
    ASSERT_EQ(made.status, 201);
    const std::string url = header(made, "Location");
    ASSERT_EQ(server.patch(url, 0, random_bytes(50)).status, 204);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The server removes expired uploads in its own time, so this polls every 100 ms and gives up
    // after five seconds instead of relying on one fixed sleep.
    while (!files_under(server.photos() / ".uploads").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(files_under(server.photos() / ".uploads").empty());
    const int status = server.head(url).status;
    // Either answer will do: the upload is unknown (404) or known to be gone (410).
    EXPECT_TRUE(status == 404 || status == 410) << status;

    const HttpReply other = server.create(100);
    const std::string other_url = header(other, "Location");
    EXPECT_EQ(server.get(other_url, {"-X", "DELETE", "-H", "Tus-Resumable: 1.0.0"}).status, 204);
    EXPECT_EQ(server.head(other_url).status, 404);
    const std::string third = header(server.create(100), "Location");
    // A plain POST to an upload's URL is no valid request; only the override header turns it into
    // another method. The refused one must also leave the upload in place, or the DELETE that
    // follows would not get its 204.
    EXPECT_EQ(server.get(third, {"-X", "POST", "-H", "Tus-Resumable: 1.0.0"}).status, 405);
    EXPECT_EQ(server.get(third, {"-X", "POST", "-H", "X-HTTP-Method-Override: DELETE", "-H", "Tus-Resumable: 1.0.0"}).status,
              204);
    EXPECT_TRUE(files_under(server.photos() / ".uploads").empty());
}

// Each kind of request is first tried without the token, from the OPTIONS query to fetching the
// result; creating, appending and fetching are then repeated with it.
TEST(ResumableUpload, EveryRequestNeedsTheUploadToken) {
    const std::string token = "a-token-of-twenty-chars";
    ResumableServer server(", \"upload_token\": \"" + token + "\"");
    const std::vector<std::string> bearer{"-H", "Authorization: Bearer " + token};
    EXPECT_EQ(server.get("/files/", {"-X", "OPTIONS"}).status, 401);
    EXPECT_EQ(server.create(10).status, 401);
    const HttpReply made = server.create(10, PHOTO_FIELDS, bearer);
    ASSERT_EQ(made.status, 201);
    const std::string url = header(made, "Location");
    EXPECT_EQ(server.head(url).status, 401);
    EXPECT_EQ(server.patch(url, 0, "0123456789").status, 401);
    EXPECT_EQ(server.get(url, {"-X", "DELETE", "-H", "Tus-Resumable: 1.0.0"}).status, 401);
    // Succeeds at offset 0 only because the refused PATCH stored nothing and the refused DELETE
    // removed nothing. Its ten bytes are the whole length, so the result asked for below exists:
    // 200, not the 409 of an unfinished upload.
    EXPECT_EQ(server.patch(url, 0, "0123456789", bearer).status, 204);
    EXPECT_EQ(server.get(url).status, 401);
    EXPECT_EQ(server.get(url, bearer).status, 200);
}

}  // namespace
}  // namespace mirrovane::testing
