#pragma once

// A no-progress timeout for a long stream of reads: closes the socket once nothing has
// arrived for the timeout. A read that makes progress only moves the deadline; the timer
// wakes once per timeout and re-arms itself until the deadline has truly passed. A stream
// timeout set per read would start and cancel a timer on every read instead.
// Used from the socket's own executor (its strand) only.

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mirrovane {

class ProgressWatchdog {
public:
    ProgressWatchdog(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration timeout)
        : state_(std::make_shared<State>(socket, timeout)) {
        progressed();
        arm(state_);
    }
    ProgressWatchdog(const ProgressWatchdog&) = delete;
    ProgressWatchdog& operator=(const ProgressWatchdog&) = delete;
    ~ProgressWatchdog() {
        state_->watching = false;
        state_->timer.cancel();
    }

    void progressed() { state_->deadline = std::chrono::steady_clock::now() + state_->timeout; }
    bool timed_out() const { return state_->timed_out; }

private:
    struct State {
        State(boost::asio::ip::tcp::socket& s, std::chrono::steady_clock::duration t)
            : socket(s), timer(s.get_executor()), timeout(t) {}
        boost::asio::ip::tcp::socket& socket;
        boost::asio::steady_timer timer;
        std::chrono::steady_clock::duration timeout;
        std::chrono::steady_clock::time_point deadline;
        bool watching = true;  // false once the watchdog is gone: the socket may be gone too
        bool timed_out = false;
    };

    // The handler keeps the state alive; it may still run once after the watchdog is gone.
    static void arm(const std::shared_ptr<State>& state) {
        state->timer.expires_at(state->deadline);
        state->timer.async_wait([state](const boost::system::error_code&) {
            if (!state->watching) return;
            if (std::chrono::steady_clock::now() < state->deadline) return arm(state);
            state->timed_out = true;
            boost::system::error_code ignored;
            state->socket.close(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace mirrovane
