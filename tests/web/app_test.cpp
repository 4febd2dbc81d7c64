// The HTTP layer in-process, with a route that fails on purpose.

#include "web/app.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

// Sends raw bytes and returns everything the server sends back until it closes.
std::string raw_exchange(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// Takes any body, then fails with something that is not even a std::exception.
BodyConsumer failing_consumer() {
    return {.take = [](std::string_view) { return std::optional<JsonAnswer>(); },
            .finish = [] { return std::optional<JsonAnswer>(); },
            .answer = []() -> JsonAnswer { throw 42; }};
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<Route> routes{
            {.method = "GET", .path = "/health", .answer = health},
            {.method = "GET",
             .path = "/boom",
             .answer = [](const Request&) -> JsonAnswer { throw std::runtime_error("secret detail"); }},
            {.method = "POST", .path = "/boom", .consume_body = [](const Request&) { return failing_consumer(); }},
        };
        std::promise<std::uint16_t> listening;
        auto port_known = listening.get_future();
        server = std::jthread([routes, &listening](std::stop_token stop) {
            serve(routes, 0, stop, [&](std::uint16_t p) { listening.set_value(p); });
        });
        port = port_known.get();
    }

    TempDir dir;
    int port = 0;
    std::jthread server;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = raw_exchange(port, c.request);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
        EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
        EXPECT_NE(answer.find("{\"error\":"), std::string::npos);
    }
}

}  // namespace
}  // namespace mirrovane::testing
