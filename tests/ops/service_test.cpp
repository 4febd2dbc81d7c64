// systemd's notify protocol, without systemd: the test binds the datagram socket the server is
// told of in NOTIFY_SOCKET and reads what arrives.

#include "ops/service.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "support/server.hpp"

namespace mirrovane::testing {
namespace {

struct NotifySocket {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    std::string name;  // as NOTIFY_SOCKET gives it

    // A name starting with '@' binds in the abstract namespace.
    explicit NotifySocket(std::string n) : name(std::move(n)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) throw std::runtime_error("bind failed");
    }
    ~NotifySocket() { ::close(fd); }

    // The next datagram, or nothing when none arrives in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char message[4096];
        const ssize_t size = ::recv(fd, message, sizeof message, 0);
        if (size < 0) return std::nullopt;
        return std::string(message, static_cast<std::size_t>(size));
    }
};

TEST(SystemdNotify, ReadyThenWatchdogThenStoppingInOrder) {
    TempDir folder;
    const struct {
        std::string socket_name;
        bool watchdog;
    } cases[] = {
        {"@mirrovane-notify-" + std::to_string(::getpid()), true},
        {(folder.path / "notify.sock").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket_name);
        const NotifySocket socket(c.socket_name);
        std::vector<std::string> environment{"NOTIFY_SOCKET=" + c.socket_name};
        // 200 ms: the server then says it is alive every 100 ms.
        if (c.watchdog) environment.push_back("WATCHDOG_USEC=200000");
        RunningServer server("", environment);

        EXPECT_EQ(socket.next(), "READY=1\nSTATUS=Serving on port " + std::to_string(server.port));
        if (c.watchdog) {
            for (int beat = 0; beat < 3; ++beat) EXPECT_EQ(socket.next(std::chrono::seconds(2)), "WATCHDOG=1");
        } else {
            EXPECT_EQ(socket.next(std::chrono::milliseconds(500)), std::nullopt);
        }
        ASSERT_EQ(stop_server(server.process), 0);
        // Beats sent before the stop may still be queued; the stop's message follows them.
        std::optional<std::string> message = socket.next();
        while (c.watchdog && message == "WATCHDOG=1") message = socket.next();
        EXPECT_EQ(message, "STOPPING=1");
        EXPECT_EQ(socket.next(std::chrono::milliseconds(0)), std::nullopt);
    }
}

}  // namespace
}  // namespace mirrovane::testing
