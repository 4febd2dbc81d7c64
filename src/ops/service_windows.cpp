#include "ops/service.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os.hpp"

namespace mirrovane {

namespace {

// How long the service manager should wait between two reports while starting (the config,
// the log, the port) and while stopping. A stop takes at most 15 s (uploads in flight get 10 s
// to finish, then 5 s to be answered and end), and its checkpoint advances every second.
constexpr DWORD START_WAIT_HINT_MS = 30000;
constexpr DWORD STOP_WAIT_HINT_MS = 3000;
constexpr DWORD STOP_CHECKPOINT_MS = 1000;

std::atomic<bool> as_service{false};
const std::function<int()>* service_program = nullptr;
int service_exit_code = 0;

// The state reported last; reports come from the service's thread, the control handler and
// the serving threads.
std::mutex reporting;
SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status{};

void report(DWORD state, DWORD wait_hint = 0, int exit_code = 0) {
    const std::lock_guard<std::mutex> hold(reporting);
    if (!status_handle) return;
    // Once stopping, a late "running" (a port opened as the stop arrived) must not undo it.
    if (state == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOP_PENDING) return;
    // A late checkpoint must not undo the end.
    if (state == SERVICE_STOP_PENDING && status.dwCurrentState == SERVICE_STOPPED) return;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = wait_hint;
    SetServiceStatus(status_handle, &status);
}

bool stop_pending() {
    const std::lock_guard<std::mutex> hold(reporting);
    return status_handle && status.dwCurrentState == SERVICE_STOP_PENDING;
}

// Reports STOP_PENDING, then advances its checkpoint every second while the stop lasts, so
// that the manager sees a stop that makes progress rather than one that hangs.
void report_stop_pending() {
    report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
    static std::once_flag ticking;
    std::call_once(ticking, [] {
        // Detached: it ends with the process, or as soon as the service has stopped.
        std::thread([] {
            for (;;) {
                ::Sleep(STOP_CHECKPOINT_MS);
                if (!stop_pending()) return;
                report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
            }
        }).detach();
    });
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report_stop_pending();
        service_stop_source().request_stop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR* arguments) {
    {
        const std::lock_guard<std::mutex> hold(reporting);
        status_handle = RegisterServiceCtrlHandlerExW(arguments[0], on_control, nullptr);
    }
    if (!status_handle) {
        service_exit_code = static_cast<int>(GetLastError());
        return;
    }
    report(SERVICE_START_PENDING, START_WAIT_HINT_MS);
    // The manager starts services in the system folder: a relative upload root would put
    // photos there. The executable's folder is where an administrator expects them.
    std::error_code ec;
    std::filesystem::current_path(executable_dir(), ec);
    service_exit_code = (*service_program)();
    report(SERVICE_STOPPED, 0, service_exit_code);
}

// Whether the parent process is services.exe, which starts every service. Asked before the
// dispatcher, because under wine a dispatcher in a console program waits 10 s before it
// fails with 1063, on every start. When the parent cannot be found out, the dispatcher decides.
bool started_by_services_exe() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;
    const auto name_of = [snapshot](DWORD process) -> std::wstring {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            if (entry.th32ProcessID == process) return entry.szExeFile;
        return {};
    };
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    const std::wstring parent_name = parent ? name_of(parent) : std::wstring();
    CloseHandle(snapshot);
    return _wcsicmp(parent_name.c_str(), L"services.exe") == 0;
}

}  // namespace

int run_as_service_or_program(const std::function<int()>& program) {
    if (!started_by_services_exe()) return program();
    service_program = &program;
    as_service = true;
    SERVICE_TABLE_ENTRYW services[] = {{const_cast<LPWSTR>(L"Mirrovane"), service_main}, {nullptr, nullptr}};
    // Returns once the service has stopped; fails at once (1063) when no service manager
    // started this process, from a console say, which then runs as a console program.
    if (StartServiceCtrlDispatcherW(services)) return service_exit_code;
    as_service = false;
    return program();
}

bool runs_as_windows_service() { return as_service; }

std::stop_source& service_stop_source() {
    static std::stop_source source;
    return source;
}

void tell_service_ready(std::uint16_t) { report(SERVICE_RUNNING); }

void tell_service_stopping() { report_stop_pending(); }

void end_process_now(int status) {
    if (as_service) {
        service_exit_code = status;
        report(SERVICE_STOPPED, 0, status);
    }
    std::_Exit(status);
}

std::optional<std::chrono::microseconds> watchdog_interval() { return std::nullopt; }

void tell_service_alive() {}

void leave_startup_trace(const std::string& line) {
    if (!as_service) return;
    // Nothing else can be done when even this fails: the exit code still tells of the failure.
    const std::tm now = local_time(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &now);
    std::ofstream out(executable_dir() / "startup-error.log", std::ios::binary | std::ios::app);
    out << stamp << " | " << line << LINE_END;
}

}  // namespace mirrovane
