// The lifecycle in-process: a stop that answers what still waits, and probes that see a stuck
// disk pool. The stop's bound and a second signal are checked on the real program with an
// object store that stalls (object_store_test.cpp).

#include "server/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/settings.hpp"
#include "store/folder_store.hpp"
#include "store/naming_gate.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "web/app.hpp"

namespace mirrovane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A handler held on the disk pool until the test lets it go.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::atomic<int> entered{0};
    std::atomic<int> named{0};    // handlers that passed their point of no return
    std::atomic<int> refused{0};  // handlers the stop's closed gate kept from it
};

// A body-less POST whose answer waits for the gate, then "names its photo" as a store would.
Route held_route(const std::string& path, Gate& gate) {
    return {.method = "POST", .path = path, .consume_body = [&gate](const Request&) {
                return BodyConsumer{.take = [](std::string_view) { return std::optional<JsonAnswer>(); },
                                    .finish = [] { return std::optional<JsonAnswer>(); },
                                    .answer = [&gate] {
                                        ++gate.entered;
                                        gate.open.wait();
                                        try {
                                            pass_naming_gate();
                                        } catch (const StoreUnavailable&) {
                                            ++gate.refused;
                                            throw;
                                        }
                                        ++gate.named;
                                        return JsonAnswer{200, {{"status", "ok"}}};
                                    }};
            }};
}

// One request on a connection of its own.
std::unique_ptr<RawClient> sent(int port, const std::string& request) {
    auto client = std::make_unique<RawClient>(port);
    client->send(request);
    return client;
}

std::string post(const std::string& path, const std::string& body = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }

// The lifecycle on a thread of its own with a folder store in a fresh folder, quick probes
// and a watchdog that counts its feeds.
struct Lifecycle {
    TempDir dir;
    std::stop_source stop;
    std::atomic<int> feeds{0};
    std::promise<std::uint16_t> listening;
    int port = 0;
    std::jthread thread;

    Lifecycle(std::function<std::vector<Route>(Readiness&)> routes, LifecycleTimes times) {
        Settings settings{.UPLOAD_ROOT = (dir.path / "photos").string(),
                          .USERS_PATH = dir.path / "users.json",
                          .IDEMPOTENCY_PATH = dir.path / "idempotency.sqlite3"};
        auto store = std::make_unique<FolderStore>(settings);
        thread = std::jthread([this, routes, times, store = std::move(store)]() mutable {
            serve_until_stopped(std::move(store), routes,
                                {.max_connections = 64,
                                 .stop = stop.get_token(),
                                 .tls = test_tls_context(),
                                 .times = times,
                                 .service = {.ready = [this](std::uint16_t p) { listening.set_value(p); },
                                             .stopping = {},
                                             .alive = [this] { ++feeds; },
                                             .alive_interval = std::chrono::microseconds(20000)}});
        });
        port = listening.get_future().get();
    }
    ~Lifecycle() { stop.request_stop(); }
    std::string ask(const std::string& path) { return sent(port, get(path))->read_until(""); }
};

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits until `ask` holds `part`; false when it never did within the time.
template <typename Ask>
bool eventually(Ask ask, const std::string& part, std::chrono::milliseconds within = 5s) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        if (holds(ask(), part)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(Lifecycle, AStuckDiskPoolStopsTheWatchdogAndReadinessWhileHealthStillAnswers) {
    Gate gate;
    Lifecycle server(
        [&gate](Readiness& readiness) {
            return std::vector<Route>{{.method = "GET", .path = "/health", .answer = health},
                                      {.method = "GET",
                                       .path = "/ready",
                                       .answer = [&readiness](const Request&) { return ready(readiness); }},
                                      held_route("/hold", gate)};
        },
        {.probe_interval = 50ms, .progress_bound = 500ms});
    ASSERT_TRUE(eventually([&] { return server.ask("/ready"); }, R"({"status":"ready"})"));
    ASSERT_TRUE(eventually([&] { return std::to_string(server.feeds.load() > 3); }, "1"));

    // Every thread of the disk pool (16 with a folder store) held by a handler.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 16; ++i) held.push_back(sent(server.port, post("/hold")));
    ASSERT_TRUE(eventually([&] { return std::to_string(gate.entered.load() == 16); }, "1"));

    // The store's probe waits on the pool too, so the store may count as silent first.
    EXPECT_TRUE(eventually([&] { return server.ask("/ready"); }, R"({"status":"not_ready","reason":"disk_pool_stuck",)"))
        << server.ask("/ready");
    EXPECT_TRUE(holds(server.ask("/ready"), "HTTP/1.1 503 Service Unavailable\r\n"));
    const auto asked = Clock::now();
    const std::string health_answer = server.ask("/health");
    EXPECT_TRUE(holds(health_answer, "HTTP/1.1 200 OK")) << health_answer;
    EXPECT_TRUE(holds(health_answer, R"({"status":"ok"})"));
    EXPECT_LT(Clock::now() - asked, 1s);
    const int fed = server.feeds;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.feeds, fed) << "the watchdog was fed while no upload could be stored";

    gate.opened.set_value();
    for (auto& client : held) EXPECT_TRUE(holds(client->read_until(""), "HTTP/1.1 200 OK"));
    EXPECT_TRUE(eventually([&] { return server.ask("/ready"); }, R"({"status":"ready"})"));
    EXPECT_TRUE(eventually([&] { return std::to_string(server.feeds.load() > fed); }, "1"));
}

// After the drain time every request still waiting is answered 503 before its connection
// closes: one waiting on the disk pool, one whose body is still arriving. A handler that had
// not named its photo when its 503 went out never names it; one that had, finishes with 200.
TEST(Lifecycle, TheStopAnswersEveryRequestStillWaitingAndNoneStoresAfterItsRefusal) {
    Gate before, passed;
    // Names its photo at once, then waits: past its point of no return when the stop comes.
    const Route named_first{
        .method = "POST", .path = "/named", .consume_body = [&passed](const Request&) {
            return BodyConsumer{.take = [](std::string_view) { return std::optional<JsonAnswer>(); },
                                .finish = [] { return std::optional<JsonAnswer>(); },
                                .answer = [&passed] {
                                    pass_naming_gate();
                                    ++passed.named;
                                    ++passed.entered;
                                    passed.open.wait();
                                    return JsonAnswer{200, {{"status", "ok"}}};
                                }};
        }};
    Lifecycle server([&](Readiness&) { return std::vector<Route>{held_route("/hold", before), named_first}; },
                     {.drain = 300ms, .stop_grace = 5s, .probe_interval = 50ms});
    const auto waiting = sent(server.port, post("/hold"));
    const auto named = sent(server.port, post("/named"));
    const auto sending = sent(server.port, "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
    ASSERT_TRUE(eventually([&] { return std::to_string(before.entered == 1 && passed.entered == 1); }, "1"));

    const auto stop_at = Clock::now();
    server.stop.request_stop();
    for (RawClient* client : {waiting.get(), sending.get()}) {
        const std::string& answer = client->read_until("");
        EXPECT_TRUE(holds(answer, "HTTP/1.1 503 Service Unavailable\r\n")) << answer;
        EXPECT_TRUE(holds(answer, "Retry-After: 5\r\n")) << answer;
        EXPECT_TRUE(holds(answer, "Connection: close\r\n")) << answer;
        EXPECT_TRUE(holds(answer, R"({"error":"server_stopping",)")) << answer;
    }
    EXPECT_LT(Clock::now() - stop_at, 2s);
    // The handler whose request was answered goes on, and finds its gate closed.
    before.opened.set_value();
    passed.opened.set_value();
    EXPECT_TRUE(holds(named->read_until(""), "HTTP/1.1 200 OK")) << named->received;
    server.thread.join();
    EXPECT_EQ(before.named, 0);
    EXPECT_EQ(before.refused, 1);
    EXPECT_EQ(passed.named, 1);
}

}  // namespace
}  // namespace mirrovane::testing
