#pragma once

// Running the built server and curl as real processes, for the end-to-end tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace mirrovane::testing {


struct Process {
    pid_t pid = -1;
    fs::path out;  // captured standard output
    fs::path err;  // captured standard error
    int status = 0;  // wait status once it ended
};

// Starts argv[0] with the given working folder and extra NAME=VALUE environment entries.
inline Process start_process(const std::vector<std::string>& argv, const fs::path& cwd,
                             const std::vector<std::string>& environment, const fs::path& capture_prefix) {
    Process process{-1, capture_prefix.string() + ".out", capture_prefix.string() + ".err"};
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
        const int out = ::open(process.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(process.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    process.pid = pid;
    return process;
}

// Sends the process a signal, if it is still one of ours: a pid of -1 (a process that ended or
// never started) would have kill() signal every process the tests may signal, as root all.
inline void signal_process(const Process& process, int signal) {
    if (process.pid > 0) ::kill(process.pid, signal);
}

// Waits for the process to end; returns its exit status, or nothing when it is still running
// after `timeout` (it is then killed) or there is none.
inline std::optional<int> wait_for_exit(Process& process, std::chrono::milliseconds timeout) {
    if (process.pid <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid) {
            process.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(process.pid, SIGKILL);
            ::waitpid(process.pid, &status, 0);
            process.pid = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// A port that was free a moment ago.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace mirrovane::testing
