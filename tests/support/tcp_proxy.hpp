#pragma once

// A TCP proxy on a loopback port that forwards to another loopback port, and that a test can
// make act as a store that is away: refusing (every connection closed at once) or frozen
// (connections accepted and held, nothing forwarded either way). Back to forwarding, it drops
// the connections it held, as a restarted gateway would have. It can also lose the answers to
// requests that name some text: the request reaches the gateway, and its connection is closed
// as the answer comes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace mirrovane::testing {

class TcpProxy {
public:
    enum class Mode { forwarding, refusing, frozen };

    explicit TcpProxy(int target_port) : target_port_(target_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the proxy cannot listen");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TcpProxy() {
        done_ = true;
        acceptor_.join();
        const std::lock_guard hold(lock_);
        for (auto& pump : pumps_) pump.join();
        ::close(listener_);
    }
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers to requests whose bytes hold `text` are lost from now on; none, with "".
    void lose_answers_to(std::string text) {
        const std::lock_guard hold(losing_lock_);
        losing_ = std::move(text);
    }

    void set_mode(Mode mode) {
        if (mode == Mode::forwarding && mode_ != Mode::forwarding) ++generation_;
        mode_ = mode;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void accept_loop() {
        while (!done_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            if (mode_ == Mode::refusing) {
                ::close(client);
                continue;
            }
            const std::lock_guard hold(lock_);
            pumps_.emplace_back([this, client] { pump(client); });
        }
    }

    // Copies bytes both ways until either side closes, the proxy ends, or the connection
    // belongs to an outage that is over.
    void pump(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in target = loopback(target_port_);
        const std::uint64_t born = generation_;
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            return;
        }
        char buffer[64 * 1024];
        bool answer_lost = false;
        while (!done_ && generation_ == born) {
            if (mode_ == Mode::refusing) break;
            if (mode_ == Mode::frozen) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(ends, 2, 20) <= 0) continue;
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                if (n > 0 && i == 0 && names_lost_answer(std::string_view(buffer, static_cast<std::size_t>(n))))
                    answer_lost = true;
                // An interim 100 Continue goes through: without it the request would not land.
                const bool dropped = n > 0 && i == 1 && answer_lost &&
                                     std::string_view(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 100 ", 0) != 0;
                open = !dropped && n > 0 &&
                       ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
            if (!open) break;
        }
        ::close(client);
        ::close(server);
    }

    bool names_lost_answer(std::string_view bytes) {
        const std::lock_guard hold(losing_lock_);
        return !losing_.empty() && bytes.find(losing_) != std::string_view::npos;
    }

    int target_port_;
    std::mutex losing_lock_;
    std::string losing_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<Mode> mode_{Mode::forwarding};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::list<std::thread> pumps_;
    std::thread acceptor_;
};

}  // namespace mirrovane::testing
