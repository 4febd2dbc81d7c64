// GET /metrics against the running server: off unless configured, behind its token when it
// has one, parsed by a real parser of the format, and counting what the test did.

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "support/server.hpp"

namespace mirrovane::testing {
namespace {

// Sample lines ("name{labels}") with their values, or the parser's complaint.
struct Scrape {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;  // family name (no _total) -> counter, gauge, histogram
};

// Parses the text with prometheus_client's parser; fails the test when it does not parse. The
// parser is Debian's package, so Debian's interpreter runs it, whatever else is on the PATH.
Scrape parsed(const std::string& text, const fs::path& scratch) {
    const fs::path file = scratch / "scrape.txt";
    write_file(file, text);
    Process parser = start_process({"/usr/bin/python3", MIRROVANE_TESTS_DIR "/ops/parse_metrics.py", file.string()}, scratch,
                                   {}, scratch / "parser");
    EXPECT_EQ(wait_for_exit(parser, std::chrono::seconds(30)), 0) << read_file(parser.err) << text;
    Scrape scrape;
    std::istringstream lines(read_file(parser.out));
    std::string type, family, sample;
    double value = 0;
    while (lines >> type >> family >> sample >> value) {
        scrape.samples[sample] = value;
        scrape.types[family] = type;
    }
    return scrape;
}

Scrape scrape(const RunningServer& server) {
    const HttpReply reply = server.get("/metrics");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << reply.headers;
    return parsed(reply.body, server.base.path);
}

double value_of(const Scrape& scrape, const std::string& sample) {
    const auto at = scrape.samples.find(sample);
    if (at != scrape.samples.end()) return at->second;
    ADD_FAILURE() << sample << " is not among the samples";
    return -1;
}

double moved(const Scrape& before, const Scrape& after, const std::string& sample) {
    const double was = before.samples.count(sample) ? before.samples.at(sample) : 0.0;
    return value_of(after, sample) - was;
}

TEST(Metrics, AreNotServedUnlessConfigured) {
    RunningServer server;
    EXPECT_EQ(server.get("/metrics").status, 404);
    RunningServer off(R"(, "metrics": false)");
    EXPECT_EQ(off.get("/metrics").status, 404);
}

TEST(Metrics, NeedTheirTokenWhenOneIsSetAndNeverLogIt) {
    const std::string token = "m3tr1cs-t0ken-0123456789";
    RunningServer server(R"(, "metrics": true, "metrics_token": ")" + token + '"');
    for (const std::vector<std::string>& credentials :
         {std::vector<std::string>{}, {"-H", "Authorization: Bearer wrong-token-0123456789"},
          {"-H", "Authorization: Basic " + token}}) {
        const HttpReply refused = server.get("/metrics", credentials);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
    }
    const HttpReply reply = server.get("/metrics", {"-H", "Authorization: Bearer " + token});
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("mirrovane_build_info{version=\""), std::string::npos) << reply.body;
    EXPECT_EQ(server.log().find(token), std::string::npos);
}

TEST(Metrics, CountWhatTheUploadsDid) {
    RunningServer server(R"(, "metrics": true)");
    const fs::path photo = server.base.path / "a.jpg";
    write_file(photo, std::string(3000, 'x'));
    const auto upload = [&](std::vector<std::string> extra) {
        for (const std::string& field : {std::string("project=P"), "file=@" + photo.string()}) {
            extra.push_back("-F");
            extra.push_back(field);
        }
        return server.get("/upload", extra).status;
    };
    const Scrape before = scrape(server);

    EXPECT_EQ(upload({"-F", "device_id=A"}), 200);
    EXPECT_EQ(upload({"-F", "device_id=B", "-H", "Idempotency-Key: k-1"}), 200);
    EXPECT_EQ(upload({"-F", "device_id=B", "-H", "Idempotency-Key: k-1"}), 200);  // replayed: nothing stored
    EXPECT_EQ(upload({}), 400);                                                     // no device id
    EXPECT_EQ(upload({"-F", "device_id=C", "-H", "Idempotency-Key: a b"}), 400);    // unusable key
    EXPECT_EQ(upload({"-F", "device_id=A", "-H", "Idempotency-Key: k-1"}), 200);    // same key, other device
    const Scrape after = scrape(server);

    EXPECT_EQ(moved(before, after, R"(mirrovane_upload_requests_total{status="200"})"), 4);
    EXPECT_EQ(moved(before, after, R"(mirrovane_upload_requests_total{status="400"})"), 2);
    EXPECT_EQ(moved(before, after, "mirrovane_photo_bytes_stored_total{}"), 3 * 3000);
    EXPECT_EQ(moved(before, after, "mirrovane_idempotent_replays_total{}"), 1);
    EXPECT_EQ(moved(before, after, "mirrovane_upload_duration_seconds_count{}"), 6);
    EXPECT_EQ(value_of(after, R"(mirrovane_upload_duration_seconds_bucket{le="+Inf"})"), 6);
    EXPECT_EQ(moved(before, after, R"(mirrovane_flush_duration_seconds_count{kind="photo"})"), 3);
    // Each photo's day folder, and for each of the two new day folders the three folders above
    // it (project, upload root, the server's folder) the first time it is stored into.
    EXPECT_EQ(moved(before, after, R"(mirrovane_flush_duration_seconds_count{kind="folder"})"), 3 + 2 * 3);
    EXPECT_EQ(value_of(after, "mirrovane_registry_devices{}"), 2);
    EXPECT_EQ(moved(before, after, "mirrovane_registry_writes_total{}"), 2);  // A, then B; A again changes nothing
    EXPECT_EQ(value_of(after, "mirrovane_uploads_in_progress{}"), 0);
    // The scrape's own, and perhaps one whose client has just gone: not the eight before.
    EXPECT_GE(value_of(after, "mirrovane_open_connections{}"), 1);
    EXPECT_LE(value_of(after, "mirrovane_open_connections{}"), 2);
    EXPECT_EQ(value_of(after, "mirrovane_log_records_lost_total{}"), 0);
    EXPECT_EQ(value_of(after, "mirrovane_accept_failures_total{}"), 0);
    EXPECT_EQ(value_of(after, "mirrovane_connections_reclaimed_total{}"), 0);
    EXPECT_GT(value_of(after, "mirrovane_upload_root_free_bytes{}"), 0);
    EXPECT_EQ(value_of(after, R"(mirrovane_build_info{version="0.1.0"})"), 1);
    const double started = value_of(after, "process_start_time_seconds{}");
    EXPECT_LE(started, static_cast<double>(now_ms()) / 1000.0);
    EXPECT_GT(started, static_cast<double>(now_ms()) / 1000.0 - 120);
    if (!server_is_windows_build()) {
        EXPECT_GT(value_of(after, "process_resident_memory_bytes{}"), 1e6);
        EXPECT_GT(value_of(after, "process_open_fds{}"), 3);
    }
    EXPECT_EQ(after.types.at("mirrovane_upload_requests"), "counter");
    EXPECT_EQ(after.types.at("mirrovane_upload_duration_seconds"), "histogram");
    EXPECT_EQ(after.types.at("mirrovane_open_connections"), "gauge");
}

}  // namespace
}  // namespace mirrovane::testing
