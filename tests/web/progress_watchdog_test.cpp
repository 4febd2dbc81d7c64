/*
 * Runs a ProgressWatchdog on real loopback sockets: it must close the watched socket once progress
 * stops for the timeout, and leave it alone if destroyed first. Both tests run the io_context
 * themselves for a limited time.
 */
#include "web/progress_watchdog.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A connected pair of sockets on the loopback interface; the watchdog watches `watched`.
struct SocketPair {
    // Declared first, because the sockets are built on it and must be destroyed before it.
    net::io_context io;
    tcp::socket watched{io}, peer{io};

    SocketPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(watched);
    }
};

TEST(ProgressWatchdog, ClosesTheSocketOnlyOnceProgressStops) {
    SocketPair sockets;
    std::optional<ProgressWatchdog> watchdog;
    std::atomic<bool> open_while_progressing{false};
    // Posted ahead of on_tick, so the watchdog exists before the first tick uses it.
    net::post(sockets.io, [&] { watchdog.emplace(sockets.watched, 1s); });
    // Progress every 50 ms for 2 s, two timeouts' worth, then none.
    net::steady_timer tick(sockets.io);
    int ticks = 0;
    std::function<void()> on_tick = [&] {
        tick.expires_after(50ms);
        tick.async_wait([&](const boost::system::error_code&) {
            // The first 39 ticks report progress; the 40th, at about 2 s, records the state. The
            // timeout is then due near 2.95 s, well within the 6 s run.
            if (++ticks < 40) {
                watchdog->progressed();
                return on_tick();
            }
            open_while_progressing = sockets.watched.is_open() && !watchdog->timed_out();
        });
    };
    net::post(sockets.io, on_tick);
    std::thread runner([&] { sockets.io.run_for(6s); });
    runner.join();
    EXPECT_TRUE(open_while_progressing);
    EXPECT_FALSE(sockets.watched.is_open());
    EXPECT_TRUE(watchdog->timed_out());
}

TEST(ProgressWatchdog, GoneBeforeTheTimeoutItLeavesTheSocketAlone) {
    SocketPair sockets;
    {
        ProgressWatchdog watchdog(sockets.watched, 50ms);
    }
    // Six timeouts long, so a timer left behind would have fired.
    sockets.io.run_for(300ms);
    EXPECT_TRUE(sockets.watched.is_open());
}

}  // namespace
}  // namespace mirrovane::testing
