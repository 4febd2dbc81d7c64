// A body consumer with slow work between pieces (an object store's requests), which the HTTP
// layer runs on the disk pool while it reads no more of that body.

#include "web/app.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store_unavailable.hpp"
#include "support/files.hpp"
#include "support/raw_client.hpp"
#include "support/tls.hpp"

namespace mirrovane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* HEALTH_REQUEST = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* HEALTH_ANSWER = "{\"status\":\"ok\"}";
constexpr std::size_t PART_BYTES = 50000;

// What a part-sending consumer saw, shared with the test.
struct PartLog {
    std::mutex lock;
    std::string taken;  // every byte given to take, in order
    std::size_t unsent = 0;
    bool state_read = false;
    int catch_ups = 0;
    int taken_while_behind = 0;  // pieces handed over while the consumer had asked to catch up
    bool cut_short = false;
    std::atomic<bool> catching_up{false};
    // Set by the consumer itself: it expires once the HTTP layer has let the consumer go.
    std::weak_ptr<int> consumer_alive;

    bool behind() const { return !state_read || unsent >= PART_BYTES; }
};

// A consumer that keeps its upload as an object store would: a catch-up first reads its state
// (when `reads_state_first`), then each sends one part of PART_BYTES on, and the consumer is
// behind while a whole part waits. `store_request` stands for a catch-up's request to the
// store, numbered from 1: it may wait, refuse the body or throw.
BodyConsumer part_sender(std::shared_ptr<PartLog> log, bool reads_state_first,
                         std::function<std::optional<JsonAnswer>(int)> store_request) {
    log->state_read = !reads_state_first;
    auto alive = std::make_shared<int>(0);
    log->consumer_alive = alive;
    return {.take =
                [log](std::string_view chunk) {
                    const std::lock_guard<std::mutex> hold(log->lock);
                    if (!chunk.empty() && log->behind()) ++log->taken_while_behind;
                    log->taken.append(chunk);
                    log->unsent += chunk.size();
                    return std::optional<JsonAnswer>();
                },
            .finish = [] { return std::optional<JsonAnswer>(); },
            .answer =
                [log] {
                    const std::lock_guard<std::mutex> hold(log->lock);
                    return JsonAnswer{200, {{"bytes", log->taken.size()}, {"catch_ups", log->catch_ups}}};
                },
            .cut_short =
                [log] {
                    const std::lock_guard<std::mutex> hold(log->lock);
                    log->cut_short = true;
                },
            .behind =
                [log] {
                    const std::lock_guard<std::mutex> hold(log->lock);
                    return log->behind();
                },
            .catch_up =
                [log, store_request, alive] {
                    int number = 0;
                    {
                        const std::lock_guard<std::mutex> hold(log->lock);
                        number = ++log->catch_ups;
                    }
                    log->catching_up = true;
                    std::optional<JsonAnswer> refusal;
                    try {
                        refusal = store_request(number);
                    } catch (...) {
                        log->catching_up = false;
                        throw;
                    }
                    log->catching_up = false;
                    const std::lock_guard<std::mutex> hold(log->lock);
                    if (!log->state_read) log->state_read = true;
                    else log->unsent -= PART_BYTES;
                    return refusal;
                }};
}

// The HTTP layer with GET /health and POST /upload, served by one network thread, so that a
// catch-up run on it would hold up every other connection.
struct CatchUpServer {
    std::shared_ptr<PartLog> log = std::make_shared<PartLog>();
    std::unique_ptr<HttpServer> http;
    int port = 0;

    CatchUpServer(bool reads_state_first, std::function<std::optional<JsonAnswer>(int)> store_request) {
        std::vector<Route> routes{
            {.method = "GET", .path = "/health", .answer = health},
            {.method = "POST", .path = "/upload", .consume_body = [log = log, reads_state_first, store_request](
                                                                      const Request&) {
                 return part_sender(log, reads_state_first, store_request);
             }}};
        http = std::make_unique<HttpServer>(std::move(routes), 0, 16, 2, test_tls_context(), 1);
        port = http->port();
    }
};

// Waits until `done`, for at most `wait`; returns done().
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds wait = 5s) {
    const auto deadline = Clock::now() + wait;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
}

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

std::string chunked(const std::string& body, std::size_t piece) {
    std::string encoded;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", body.substr(at, piece).size());
        encoded += size + body.substr(at, piece) + "\r\n";
    }
    return encoded + "0\r\n\r\n";
}

std::string upload_head(const std::string& fields) { return "POST /upload HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; }

// A store's request that waits until the test lets it go.
struct HeldRequest {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    std::function<std::optional<JsonAnswer>(int)> request() const {
        return [released = released](int) {
            released.wait_for(10s);
            return std::optional<JsonAnswer>();
        };
    }
};

std::optional<JsonAnswer> takes_a_while(int) {
    std::this_thread::sleep_for(30ms);
    return std::nullopt;
}

TEST(BodyCatchUp, TheBodyReachesTheConsumerWholeAndInOrder) {
    // Larger than one chunk of the reader and not a multiple of it, nor of a part.
    const std::string body = random_bytes(700001);
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"Content-Length", upload_head("Content-Length: 700001\r\n") + body},
        {"chunked", upload_head("Transfer-Encoding: chunked\r\n") + chunked(body, 70000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatchUpServer server(true, takes_a_while);
        RawClient client(server.port);
        // Over TLS a session takes one caller at a time: the client sends all before it reads.
        std::thread sender;
        if (over_tls()) client.send(c.request + HEALTH_REQUEST);
        else sender = std::thread([&] { client.send(c.request + HEALTH_REQUEST); });
        const std::string answer = client.read_until(HEALTH_ANSWER, 20s);
        if (sender.joinable()) sender.join();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
        EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK"), 2u) << answer.substr(0, 300);
        const std::lock_guard<std::mutex> hold(server.log->lock);
        EXPECT_TRUE(server.log->taken == body) << server.log->taken.size() << " bytes taken";
        EXPECT_EQ(server.log->taken_while_behind, 0);
        // The state, then each whole part: asked again after each catch-up, not once per piece.
        EXPECT_EQ(server.log->catch_ups, static_cast<int>(1 + body.size() / PART_BYTES));
    }
}

TEST(BodyCatchUp, OtherConnectionsAreServedWhileOneCatchesUp) {
    HeldRequest held;
    CatchUpServer server(false, held.request());
    const std::string body = random_bytes(3 * PART_BYTES);
    RawClient uploader(server.port);
    std::jthread sender([&] { uploader.send(upload_head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body); });
    ASSERT_TRUE(eventually([&] { return server.log->catching_up.load(); }));

    RawClient other(server.port);
    const auto asked = Clock::now();
    other.send(HEALTH_REQUEST);
    const std::string health = other.read_until(HEALTH_ANSWER, 2s);
    const std::chrono::duration<double, std::milli> took = Clock::now() - asked;
    EXPECT_NE(health.find(HEALTH_ANSWER), std::string::npos) << health;
    EXPECT_TRUE(server.log->catching_up) << "answered only after " << took.count() << " ms";

    held.release.set_value();
    sender.join();
    const std::string answer = uploader.read_until("}", 10s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    const std::lock_guard<std::mutex> hold(server.log->lock);
    EXPECT_TRUE(server.log->taken == body);
}

TEST(BodyCatchUp, ARefusalFromCatchUpEndsTheBodyAsOneFromTakeDoes) {
    const std::string body = random_bytes(4 * PART_BYTES);
    const struct {
        const char* name;
        bool reads_state_first;
        std::string sent;  // what the client sends before it reads
    } cases[] = {
        // The refusal comes from the state alone: the client is never told to send the body.
        {"before the body", true, upload_head("Content-Length: 400000\r\nExpect: 100-continue\r\n")},
        {"within the body", false, upload_head("Content-Length: 400000\r\n") + body.substr(0, 150000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatchUpServer server(c.reads_state_first, [](int) {
            return std::optional<JsonAnswer>(JsonAnswer{410, {{"error", "upload_gone"}}});
        });
        RawClient client(server.port);
        client.send(c.sent);
        const std::string answer = client.read_until("", 5s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 410 Gone\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find(R"({"error":"upload_gone"})"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(client.closed);
        const std::lock_guard<std::mutex> hold(server.log->lock);
        EXPECT_EQ(server.log->catch_ups, 1);
        EXPECT_EQ(server.log->taken_while_behind, 0);
        EXPECT_FALSE(server.log->cut_short);
    }
}

TEST(BodyCatchUp, AFailureInCatchUpIsAnsweredAndTheBodyIsNotKeptAsCutShort) {
    const std::string body = random_bytes(4 * PART_BYTES);
    const struct {
        const char* name;
        std::function<std::optional<JsonAnswer>(int)> store_request;
        const char* status_line;
        const char* error;
        bool retry_after;
    } cases[] = {
        {"store unavailable", [](int) -> std::optional<JsonAnswer> { throw StoreUnavailable("no answer from the store"); },
         "HTTP/1.1 503 Service Unavailable\r\n", "store_unavailable", true},
        {"other failure", [](int) -> std::optional<JsonAnswer> { throw std::runtime_error("secret detail"); },
         "HTTP/1.1 500 Internal Server Error\r\n", "server_error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatchUpServer server(false, c.store_request);
        RawClient client(server.port);
        client.send(upload_head("Content-Length: 400000\r\n") + body.substr(0, 150000));
        const std::string answer = client.read_until("", 5s);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
        EXPECT_NE(answer.find(std::string("{\"error\":\"") + c.error + "\""), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Retry-After: 5\r\n") != std::string::npos, c.retry_after) << answer;
        EXPECT_EQ(answer.find("secret detail"), std::string::npos) << answer;
        EXPECT_TRUE(client.closed);
        // A cut_short would have been queued before the connection closed; give it time to run.
        std::this_thread::sleep_for(100ms);
        const std::lock_guard<std::mutex> hold(server.log->lock);
        EXPECT_EQ(server.log->catch_ups, 1);
        EXPECT_FALSE(server.log->cut_short);
    }
}

// The stop answers a request whose consumer is catching up as it answers one waiting for its
// answer; the catch-up, which may be in a store's request, runs on with its consumer.
TEST(BodyCatchUp, AStopAnswersARequestWaitingForItsCatchUp) {
    HeldRequest held;
    CatchUpServer server(true, held.request());
    RawClient client(server.port);
    client.send(upload_head("Content-Length: 5\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(eventually([&] { return server.log->catching_up.load(); }));

    server.http->stop_accepting();
    EXPECT_EQ(server.http->refuse_unfinished(), 1u);
    const std::string answer = client.read_until("", 3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("server_stopping"), std::string::npos) << answer;
    EXPECT_TRUE(server.log->catching_up);
    EXPECT_FALSE(server.log->consumer_alive.expired());

    EXPECT_TRUE(server.http->stop_network(Clock::now() + 5s));
    // The catch-up is the disk pool's work: the pool does not count as stopped while it runs.
    EXPECT_FALSE(server.http->stop_disk_pool(Clock::now() + 200ms));
    held.release.set_value();
    EXPECT_TRUE(server.http->stop_disk_pool(Clock::now() + 5s));
    EXPECT_TRUE(server.log->consumer_alive.expired());
    const std::lock_guard<std::mutex> hold(server.log->lock);
    EXPECT_EQ(server.log->taken, "");
    EXPECT_FALSE(server.log->cut_short);
}

}  // namespace
}  // namespace mirrovane::testing
