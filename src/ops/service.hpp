#pragma once

// What the program tells the service manager that runs it, and what it is told: the Windows
// service control manager, or systemd's notify socket on Linux. Started from a console, or
// with no manager listening, these calls do nothing and the program runs as it always did.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace mirrovane {

// Runs `program` and returns its exit status. On Windows, when the service control manager
// started the process, `program` runs as the service: the working folder becomes the
// executable's folder first, and a non-zero status is reported as the service's own exit code
// (ERROR_SERVICE_SPECIFIC_ERROR). Otherwise it just runs `program`.
int run_as_service_or_program(const std::function<int()>& program);

// Whether the process runs under the Windows service control manager.
bool runs_as_windows_service();

// Where a stop request of the service manager arrives (Windows); anyone may request a stop on
// it, as the console's close does. Lives as long as the process.
std::stop_source& service_stop_source();

// The server listens on `port`: READY=1 for systemd, SERVICE_RUNNING for Windows.
void tell_service_ready(std::uint16_t port);

// The server has begun to stop: STOPPING=1, or SERVICE_STOP_PENDING, its checkpoint then
// advanced every second until the service reports SERVICE_STOPPED.
void tell_service_stopping();

// Ends the process at once with `status`, without waiting for its threads or running any
// destructor; as a Windows service, SERVICE_STOPPED is reported first. The caller flushes the log.
[[noreturn]] void end_process_now(int status);

// How often to tell the service manager the server is alive (half of systemd's WATCHDOG_USEC),
// or nothing when it does not watch.
std::optional<std::chrono::microseconds> watchdog_interval();

// WATCHDOG=1.
void tell_service_alive();

// Leaves a start-up failure where an operator finds it before the log exists. A console has
// standard error, and so does systemd (the journal); a Windows service has neither, so there
// the line is appended to "startup-error.log" beside the executable.
void leave_startup_trace(const std::string& line);

}  // namespace mirrovane
