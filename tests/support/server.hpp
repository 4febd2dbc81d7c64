#pragma once

// The built server, copied into a test's folder and started there as its own process.
// MIRROVANE_TEST_SERVER names another executable to test instead (the Windows build, which
// is then started through wine).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/curl.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"

namespace mirrovane::testing {

inline fs::path server_binary() {
    const char* other = std::getenv("MIRROVANE_TEST_SERVER");
    return other && *other ? fs::path(other) : fs::path(MIRROVANE_SERVER_BINARY);
}

inline bool server_is_windows_build() { return server_binary().extension() == ".exe"; }

// The platform's line end in the server's files and console output.
inline std::string server_eol() { return server_is_windows_build() ? "\r\n" : "\n"; }

// A path the server reported (with backslashes on Windows) as a path on this side.
inline fs::path local_path(const fs::path& base, std::string reported) {
    for (char& c : reported)
        if (c == '\\') c = '/';
    return base / reported;
}

inline std::string log_of(const fs::path& base) { return read_file(base / "logs" / "mirrovane_server.log"); }

// Copies the server into base and writes config.json there; returns the executable's path.
inline fs::path install_server(const fs::path& base, const std::string& config_json) {
    const fs::path exe = base / server_binary().filename();
    fs::copy_file(server_binary(), exe, fs::copy_options::overwrite_existing);
    if (!config_json.empty()) write_file(base / "config.json", with_test_tls(config_json, base));
    return exe;
}

inline Process launch(const fs::path& exe, const fs::path& cwd, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv{exe.string()};
    if (server_is_windows_build()) argv.insert(argv.begin(), "wine");
    return start_process(argv, cwd, environment, exe.parent_path() / "console");
}

// Waits until the server answers on port; false if it ended or never opened the port.
inline bool wait_until_listening(Process& process, int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_accepts(port)) return true;
        if (::waitpid(process.pid, &process.status, WNOHANG) == process.pid) {
            process.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Asks the server to stop as a service manager would; returns its exit status. Wine turns
// SIGINT into the Ctrl+C a Windows service wrapper sends; SIGTERM it would not pass on.
inline std::optional<int> stop_server(Process& process) {
    if (process.pid <= 0) return std::nullopt;
    signal_process(process, server_is_windows_build() ? SIGINT : SIGTERM);
    return wait_for_exit(process, std::chrono::seconds(30));
}

// A server running in its own fresh folder for the length of one test.
struct RunningServer {
    TempDir base;
    int port = free_port();
    fs::path exe;
    Process process;

    // upload_root: the JSON text of "upload_root"; before_start: puts files in the server's
    // folder before it starts.
    explicit RunningServer(const std::string& extra_config = "", const std::vector<std::string>& environment = {},
                           const std::string& upload_root = "\"photos\"",
                           const std::function<void(const fs::path&)>& before_start = {}) {
        exe = install_server(base.path, "{\"upload_root\": " + upload_root + ", \"port\": " + std::to_string(port) +
                                            extra_config + "}");
        if (before_start) before_start(base.path);
        process = launch(exe, base.path, environment);
        if (!wait_until_listening(process, port))
            throw std::runtime_error("server did not start (wait status " + std::to_string(process.status) +
                                     "), its standard error: " + read_file(process.err));
    }
    // A server that ends badly (a sanitizer report, say) fails the test that ran it. A test
    // that failed shows the end of its server's log, which goes with the server's folder.
    ~RunningServer() {
        if (process.pid > 0) {
            EXPECT_EQ(stop_server(process), 0);
        }
        EXPECT_EQ(read_file(process.err), "");
        if (::testing::Test::HasFailure()) {
            const std::string logged = log();
            std::cerr << "The end of the server's log:\n" << logged.substr(logged.size() - std::min<std::size_t>(logged.size(), 8000)) << '\n';
        }
    }
    std::string log() const { return log_of(base.path); }
    HttpReply get(const std::string& path, const std::vector<std::string>& extra = {}) const {
        return curl(port, path, extra, base.path);
    }
};

}  // namespace mirrovane::testing
