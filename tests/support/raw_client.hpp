#pragma once

// A client connection to a server on 127.0.0.1, driven byte by byte. When the tests run over
// TLS, the bytes go through a TLS session trusting the test CA, begun at the first send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/tls.hpp"

namespace mirrovane::testing {

struct RawClient {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bool closed = false;  // the server has closed (or reset) the connection
    std::string received;

    explicit RawClient(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    ~RawClient() { ::close(fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes) {
        if (!over_tls()) {
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            return;
        }
        // A server that has not taken the connection yet (its table full) leaves the bytes
        // waiting here until a later read finds the handshake done, as the kernel would keep
        // them for a plain connection.
        pending_ += bytes;
        const auto deadline = std::chrono::steady_clock::now() + HANDSHAKE_WAIT;
        while (!handshake_step() && !handshake_failed_ && std::chrono::steady_clock::now() < deadline)
            wait_readable(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }

    // Reads until what was received holds `needle` (empty: until the server closes), or
    // `wait` has passed; returns everything received so far.
    const std::string& read_until(const std::string& needle, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!closed && (needle.empty() || received.find(needle) == std::string::npos)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (over_tls() && !handshake_step()) {
                if (handshake_failed_) closed = true;
                else if (left.count() <= 0 || !wait_readable(left)) break;
                continue;
            }
            const bool buffered = tls_ && SSL_pending(tls_.get()) > 0;
            if (!buffered && (left.count() <= 0 || !wait_readable(left))) break;
            char buffer[4096];
            const ssize_t n = tls_ ? SSL_read(tls_.get(), buffer, sizeof buffer) : ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) closed = true;
            else received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

private:
    static constexpr auto HANDSHAKE_WAIT = std::chrono::seconds(1);

    bool wait_readable(std::chrono::milliseconds wait) const {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) > 0;
    }

    // Takes the TLS handshake one step further without blocking; true once it is done and
    // the bytes sent meanwhile have gone out. After it the socket blocks again, as a plain one.
    bool handshake_step() {
        if (handshake_done_) return flush_pending();
        if (handshake_failed_) return false;
        if (!tls_) {
            ::signal(SIGPIPE, SIG_IGN);  // SSL_write to a closed connection must not end the test
            static const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context = [] {
                std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> made(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
                SSL_CTX_load_verify_locations(made.get(), test_ca().ca.c_str(), nullptr);
                SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
                return made;
            }();
            tls_.reset(SSL_new(context.get()));
            SSL_set_fd(tls_.get(), fd);
            SSL_set1_host(tls_.get(), "127.0.0.1");
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        const int result = SSL_connect(tls_.get());
        if (result != 1) {
            const int error = SSL_get_error(tls_.get(), result);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) handshake_failed_ = true;
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        handshake_done_ = true;
        return flush_pending();
    }

    bool flush_pending() {
        for (std::size_t sent = 0; sent < pending_.size();) {
            const int n = SSL_write(tls_.get(), pending_.data() + sent, static_cast<int>(pending_.size() - sent));
            if (n <= 0) break;  // the server closed: as ::send, the test finds out by reading
            sent += static_cast<std::size_t>(n);
        }
        pending_.clear();
        return true;
    }

    std::unique_ptr<SSL, decltype(&SSL_free)> tls_{nullptr, SSL_free};
    std::string pending_;  // sent before the handshake was done
    bool handshake_done_ = false;
    bool handshake_failed_ = false;
};

}  // namespace mirrovane::testing
