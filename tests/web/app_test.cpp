// The HTTP layer in-process, with a route that fails on purpose.

#include "web/app.hpp"

#include "ops/metrics.hpp"
#include "server/lifecycle.hpp"

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/curl.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes and returns everything the server sends back until it closes.
std::string raw_exchange(int port, const std::string& bytes) {
    RawClient client(port);
    client.send(bytes);
    return client.read_until("");
}

constexpr const char* HEALTH_REQUEST = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* HEALTH_ANSWER = "{\"status\":\"ok\"}";

// A consumer that answers with the calls it saw, so that a test can check them: 400 from
// `finish` when no body byte arrived (as a form reader refuses an empty form), else 200 from
// `answer`.
BodyConsumer recording_consumer() {
    auto calls = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::array());
    auto bytes = std::make_shared<std::size_t>(0);
    return {.take =
                [calls, bytes](std::string_view chunk) {
                    calls->push_back("take " + std::to_string(chunk.size()));
                    *bytes += chunk.size();
                    return std::optional<JsonAnswer>();
                },
            .finish =
                [calls, bytes] {
                    calls->push_back("finish");
                    if (*bytes == 0) return std::optional<JsonAnswer>(JsonAnswer{400, {{"calls", *calls}}});
                    return std::optional<JsonAnswer>();
                },
            .answer =
                [calls] {
                    calls->push_back("answer");
                    return JsonAnswer{200, {{"calls", *calls}}};
                }};
}

// The HTTP layer alone, without a store, on a thread of its own, on a port of its choosing,
// for the length of one test.
struct ServerThread {
    int port = 0;
    std::jthread thread;

    ServerThread(std::vector<Route> routes, std::size_t max_connections) {
        std::promise<std::uint16_t> listening;
        auto port_known = listening.get_future();
        thread = std::jthread([routes = std::move(routes), max_connections, &listening](std::stop_token stop) {
            serve_until_stopped(nullptr, [&](Readiness&) { return routes; },
                                {.max_connections = max_connections,
                                 .stop = stop,
                                 .tls = test_tls_context(),
                                 .service = {.ready = [&](std::uint16_t p) { listening.set_value(p); },
                                             .stopping = {},
                                             .alive = {},
                                             .alive_interval = std::nullopt}});
        });
        port = port_known.get();
    }
};

// Takes any body, then fails with something that is not even a std::exception.
BodyConsumer failing_consumer() {
    return {.take = [](std::string_view) { return std::optional<JsonAnswer>(); },
            .finish = [] { return std::optional<JsonAnswer>(); },
            .answer = []() -> JsonAnswer { throw 42; }};
}

constexpr const char* TOKEN = "0123456789abcdef";

class AppTest : public ::testing::Test {
protected:
    std::vector<Route> routes() {
        return {
            {.method = "GET", .path = "/health", .answer = health},
            {.method = "GET",
             .path = "/boom",
             .answer = [](const Request&) -> JsonAnswer { throw std::runtime_error("secret detail"); }},
            {.method = "POST", .path = "/boom", .consume_body = [](const Request&) { return failing_consumer(); }},
            {.method = "POST", .path = "/record", .consume_body = [](const Request&) { return recording_consumer(); }},
            {.method = "POST",
             .path = "/secret",
             .consume_body =
                 [this](const Request&) {
                     ++secret_consumers;
                     return recording_consumer();
                 },
             .bearer_token = TOKEN},
        };
    }

    TempDir dir;
    std::atomic<int> secret_consumers{0};
    ServerThread server{routes(), 64};
    const int port = server.port;
};

TEST_F(AppTest, AnyFailureInAHandlerBecomesTheFixedAnswer) {
    const std::string fixed = R"({"error":"server_error","message":"An unexpected server error occurred."})";
    const HttpReply from_std = curl(port, "/boom", {}, dir.path);
    EXPECT_EQ(from_std.status, 500);
    EXPECT_EQ(from_std.body, fixed);
    const HttpReply from_other = curl(port, "/boom", {"-F", "file=@/dev/null;filename=x.jpg"}, dir.path);
    EXPECT_EQ(from_other.status, 500);
    EXPECT_EQ(from_other.body, fixed);
    // The server goes on, and the received file did not outlive the request.
    EXPECT_EQ(curl(port, "/health", {}, dir.path).status, 200);
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().extension(), "") << entry.path();
}

TEST_F(AppTest, KeepsConnectionsAliveAndAnswersExpectContinue) {
    const std::string two = raw_exchange(port,
                                         "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                         "GET /health?a=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(count_of(two, "HTTP/1.1 200 OK"), 2u) << two;

    const std::string expect = raw_exchange(port,
                                            "POST /boom HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                            "Expect: 100-continue\r\nConnection: close\r\n\r\nabc");
    EXPECT_EQ(expect.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << expect;
    // The client asked to close after a request with a body: the answer says so.
    EXPECT_NE(expect.find("Connection: close\r\n"), std::string::npos) << expect;
}

TEST_F(AppTest, RefusesWhatItCannotParse) {
    const struct {
        const char* name;
        std::string request;
        const char* status_line;
    } cases[] = {
        {"garbage", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad length", "GET /health HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"head too large", "GET /health HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"bad chunk", "POST /boom HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
        // Neither has an end the parser waits for: without a bound the server would buffer them.
        {"endless chunk extension", "POST /boom HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(100000, 'e'),
         "HTTP/1.1 400 Bad Request"},
        {"endless trailer", "POST /boom HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(100000, 't'),
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = raw_exchange(port, c.request);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
        EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
        EXPECT_NE(answer.find("{\"error\":"), std::string::npos);
    }
}

TEST_F(AppTest, ARequestWithoutABodyStillGoesThroughTheConsumer) {
    const struct {
        const char* name;
        std::string head;
    } cases[] = {
        {"Content-Length: 0", "POST /record HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"},
        {"no length", "POST /record HTTP/1.1\r\nHost: x\r\n"},
        // Nothing to wait for, so nothing to continue: the refusal comes first.
        {"Expect: 100-continue", "POST /record HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection stays open after the refusal: there was no body left unread.
        RawClient client(port);
        client.send(c.head + "\r\n" + HEALTH_REQUEST);
        const std::string answer = client.read_until(HEALTH_ANSWER);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find(R"({"calls":["take 0","finish"]})"), std::string::npos) << answer;
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 2u) << answer;
    }
    const std::string with_body = raw_exchange(port,
                                               "POST /record HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                               "Connection: close\r\n\r\nabc");
    EXPECT_NE(with_body.find(R"({"calls":["take 0","take 3","finish","answer"]})"), std::string::npos) << with_body;
}

// The sum of the "take N" calls a recording consumer answered with.
std::size_t bytes_taken(const std::string& answer) {
    std::size_t sum = 0;
    for (std::size_t at = answer.find("\"take "); at != std::string::npos; at = answer.find("\"take ", at + 1))
        sum += std::stoul(answer.substr(at + 6));
    return sum;
}

TEST_F(AppTest, ABodyReachesTheConsumerWholeAndTheNextRequestIsReadAsItsOwn) {
    // Larger than the head's read buffer and than one chunk, and not a multiple of either.
    const std::string body(700001, 'b');
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        const std::string piece = body.substr(at, 100000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"Content-Length", "POST /record HTTP/1.1\r\nHost: x\r\nContent-Length: 700001\r\n\r\n" + body},
        {"chunked", "POST /record HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        // A TLS session takes one caller at a time: over TLS the client sends everything before
        // it reads, which the two small answers allow.
        std::thread sender;
        if (over_tls()) client.send(c.request + HEALTH_REQUEST);
        else sender = std::thread([&] { client.send(c.request + HEALTH_REQUEST); });
        const std::string answer = client.read_until(HEALTH_ANSWER);
        if (sender.joinable()) sender.join();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
        EXPECT_EQ(bytes_taken(answer), body.size()) << answer.substr(0, 300);
        EXPECT_NE(answer.find(R"("finish","answer"]})"), std::string::npos) << answer.substr(0, 300);
        EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK"), 2u) << answer.substr(0, 300);
    }
}

// A slow device's body is handed on as its pieces arrive, not held until a large buffer fills.
TEST_F(AppTest, ATrickledBodyReachesTheConsumerPieceByPiece) {
    constexpr std::size_t PIECES = 8, PIECE_BYTES = 3000;
    RawClient client(port);
    client.send("POST /record HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(PIECES * PIECE_BYTES) +
                "\r\n\r\n");
    for (std::size_t i = 0; i < PIECES; ++i) {
        std::this_thread::sleep_for(50ms);
        client.send(std::string(PIECE_BYTES, 'p') + (i + 1 == PIECES ? HEALTH_REQUEST : ""));
    }
    const std::string answer = client.read_until(HEALTH_ANSWER);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(bytes_taken(answer), PIECES * PIECE_BYTES) << answer.substr(0, 300);
    // Pieces may merge when the server falls behind, but not all of them into one.
    EXPECT_GE(count_of(answer, "\"take "), PIECES / 2 + 1) << answer.substr(0, 300);
    EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK"), 2u) << answer.substr(0, 300);
}

TEST_F(AppTest, ARouteWithATokenRefusesRequestsWithoutItBeforeTheBody) {
    const struct {
        const char* name;
        const char* authorization;  // the header line, or empty for none
    } refused[] = {
        {"missing", ""},
        {"wrong, same length", "Authorization: Bearer 0123456789abcdeX\r\n"},
        {"wrong, shorter", "Authorization: Bearer 0123456789abcde\r\n"},
        {"wrong, longer", "Authorization: Bearer 0123456789abcdef0\r\n"},
        {"other scheme", "Authorization: Basic 0123456789abcdef\r\n"},
        {"repeated, right then wrong", "Authorization: Bearer 0123456789abcdef\r\nAuthorization: Bearer bad\r\n"},
        {"repeated, wrong then right", "Authorization: Bearer bad\r\nAuthorization: Bearer 0123456789abcdef\r\n"},
        {"repeated, both right", "Authorization: Bearer 0123456789abcdef\r\nAuthorization: Bearer 0123456789abcdef\r\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        // The head alone: the answer must not wait for a body, nor invite one.
        client.send(std::string("POST /secret HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n") + c.authorization +
                    "Expect: 100-continue\r\n\r\n");
        const std::string answer = client.read_until("");
        EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("WWW-Authenticate: Bearer\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find(R"({"error":"unauthorized"})"), std::string::npos) << answer;
        EXPECT_TRUE(client.closed);
    }
    EXPECT_EQ(secret_consumers, 0);

    RawClient client(port);
    client.send(std::string("POST /secret HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nAuthorization: Bearer ") +
                TOKEN + "\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    const std::string answer = client.read_until("]}");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_EQ(secret_consumers, 1);
    // Other routes ask for nothing.
    EXPECT_EQ(raw_exchange(port, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

// Connections that will each have served one request, in this order, and then wait.
std::vector<std::unique_ptr<RawClient>> idle_clients(int port, int count) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->send(HEALTH_REQUEST);
        clients.back()->read_until(HEALTH_ANSWER);
    }
    return clients;
}

// An upload counts as in progress until its answer is sent, not only until it is made: here
// the answer is larger than the socket's buffers and the client reads none of it yet.
TEST(UploadsInProgress, CountUntilTheAnswerIsSent) {
    const auto in_progress = [] {
        const std::string text = metrics_text(std::nullopt, {});
        const auto at = text.find("\nmirrovane_uploads_in_progress ");
        return at == std::string::npos ? std::string("?") : text.substr(at + 31, text.find('\n', at + 1) - at - 31);
    };
    ServerThread server({{.method = "POST", .path = "/large", .consume_body = [](const Request&) {
                              return BodyConsumer{.take = [](std::string_view) { return std::optional<JsonAnswer>(); },
                                                  .finish = [] { return std::optional<JsonAnswer>(); },
                                                  .answer = [counted = upload_in_progress()] {
                                                      return JsonAnswer{200, {{"text", std::string(32 << 20, 'x')}}};
                                                  }};
                          }}},
                        8);
    ASSERT_EQ(in_progress(), "0");
    RawClient client(server.port);
    client.send("POST /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(in_progress(), "1");
    EXPECT_EQ(count_of(client.read_until("", 20s), "HTTP/1.1 200 OK"), 1u);
    for (int i = 0; i < 100 && in_progress() != "0"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(in_progress(), "0");
}

TEST(ConnectionLimit, ClosesTheConnectionIdleLongestToMakeRoom) {
    ServerThread server({{.method = "GET", .path = "/health", .answer = health}}, 3);
    RawClient silent(server.port);  // connected, never sends a byte
    auto idle = idle_clients(server.port, 2);

    RawClient newcomer(server.port);
    newcomer.send(HEALTH_REQUEST);
    // Once the silent one has had its grace to begin its request.
    EXPECT_NE(newcomer.read_until(HEALTH_ANSWER, 15s).find(HEALTH_ANSWER), std::string::npos);
    silent.read_until("");
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.received, "");
    // The others stay open and go on answering.
    for (auto& client : idle) {
        client->send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(count_of(client->read_until(""), HEALTH_ANSWER), 2u) << client->received;
    }
}

TEST(ConnectionLimit, NeverClosesAnUploadAndWaitsForOneToEnd) {
    ServerThread server({{.method = "GET", .path = "/health", .answer = health},
                         {.method = "POST", .path = "/record", .consume_body = [](const Request&) {
                              return recording_consumer();
                          }}},
                        2);
    // Two uploads whose bodies are on their way fill the table.
    std::vector<std::unique_ptr<RawClient>> uploads;
    for (int i = 0; i < 2; ++i) {
        uploads.push_back(std::make_unique<RawClient>(server.port));
        uploads.back()->send("POST /record HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
        ASSERT_EQ(uploads.back()->read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        uploads.back()->send("ab");
    }
    RawClient waiting(server.port);
    waiting.send(HEALTH_REQUEST);
    EXPECT_EQ(waiting.read_until(HEALTH_ANSWER, 300ms), "") << "accepted while full";

    uploads[0]->send("cd");
    EXPECT_NE(uploads[0]->read_until("]}").find("HTTP/1.1 200 OK"), std::string::npos) << uploads[0]->received;
    // The first upload's connection now waits for its next request: it makes room, once it
    // has had its grace.
    EXPECT_NE(waiting.read_until(HEALTH_ANSWER, 15s).find(HEALTH_ANSWER), std::string::npos);
    uploads[0]->read_until("");
    EXPECT_TRUE(uploads[0]->closed);

    uploads[1]->send("cd");
    EXPECT_NE(uploads[1]->read_until("]}").find("HTTP/1.1 200 OK"), std::string::npos) << uploads[1]->received;
}

TEST(ConnectionLimit, FollowsTheOpenFileLimit) {
    const struct {
        std::uint64_t open_files;
        std::size_t connections;
    } cases[] = {{0, 10000}, {256, 96}, {1024, 480}, {1, 16}, {64, 16}, {100, 18}, {1048576, 524256},
                 // An odd room leaves its last descriptor spare: half a connection is none.
                 {257, 96}, {1023, 479}, {101, 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open_files);
        EXPECT_EQ(connection_limit(c.open_files), c.connections);
    }
    // The store's own descriptors (an object store's 64 transfers and 64 kept connections, a
    // folder's flushes and records) come off the room first.
    const struct {
        std::uint64_t open_files;
        std::size_t store_descriptors;
        std::size_t connections;
    } with_store[] = {{256, 128, 32}, {1024, 128, 416}, {1024, 22, 469}, {200, 128, 16}, {0, 128, 10000}};
    for (const auto& c : with_store) {
        SCOPED_TRACE(std::to_string(c.open_files) + " with " + std::to_string(c.store_descriptors));
        EXPECT_EQ(connection_limit(c.open_files, c.store_descriptors), c.connections);
    }
}

}  // namespace
}  // namespace mirrovane::testing
