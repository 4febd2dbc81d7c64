#include "ops/service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace mirrovane {

namespace {

// The notify socket's address, taken once; nothing when NOTIFY_SOCKET names none usable.
struct NotifyTarget {
    sockaddr_un address{};
    socklen_t length = 0;
    int socket = -1;
};

NotifyTarget open_notify_target() {
    NotifyTarget target;
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return target;
    const std::size_t size = std::strlen(name);
    if (size >= sizeof target.address.sun_path) return target;
    target.address.sun_family = AF_UNIX;
    std::memcpy(target.address.sun_path, name, size);
    // A leading '@' names a socket in the abstract namespace, whose name starts with a zero byte
    // and is exactly as long as given: no terminating zero counts.
    if (name[0] == '@') target.address.sun_path[0] = '\0';
    target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '/' ? 1 : 0));
    target.socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return target;
}

void notify(std::string_view message) {
    static const NotifyTarget target = open_notify_target();
    if (target.socket < 0) return;
    // A manager that is gone or busy cannot be helped by a retry here, and the server must
    // serve regardless: a failed send is dropped.
    (void)::sendto(target.socket, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&target.address), target.length);
}

}  // namespace

int run_as_service_or_program(const std::function<int()>& program) { return program(); }

bool runs_as_windows_service() { return false; }

std::stop_source& service_stop_source() {
    static std::stop_source source;
    return source;
}

void tell_service_ready(std::uint16_t port) {
    notify("READY=1\nSTATUS=Serving on port " + std::to_string(port));
}

void tell_service_stopping() { notify("STOPPING=1"); }

void end_process_now(int status) { std::_Exit(status); }

std::optional<std::chrono::microseconds> watchdog_interval() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !std::getenv("NOTIFY_SOCKET")) return std::nullopt;
    // Set for a process the unit started; a child that inherited it is not the one watched.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && std::strtoll(pid, nullptr, 10) != ::getpid())
        return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(usec, &end, 10);
    if (end == usec || *end != '\0' || value <= 1) return std::nullopt;
    return std::chrono::microseconds(value / 2);
}

void tell_service_alive() { notify("WATCHDOG=1"); }

void leave_startup_trace(const std::string&) {}

}  // namespace mirrovane
