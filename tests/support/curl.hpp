#pragma once

// curl as a client of the server under test.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/tls.hpp"

namespace mirrovane::testing {

struct HttpReply {
    int status = 0;
    std::string headers;
    std::string body;
    std::string curl_error;
};

// Runs curl against 127.0.0.1:port with extra arguments (the URL path goes in `path`), over
// HTTPS trusting the test CA when the tests run over TLS.
inline HttpReply curl(int port, const std::string& path, const std::vector<std::string>& extra = {},
                      const fs::path& scratch = fs::temp_directory_path()) {
    // Atomic: tests call curl from several threads at once.
    static std::atomic<int> counter = 0;
    const fs::path prefix = scratch / ("curl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-D", prefix.string() + ".head",
                                  "-o", prefix.string() + ".body", "-w", "%{http_code}"};
    if (over_tls()) argv.insert(argv.end(), {"--cacert", test_ca().ca.string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base_url(port) + path);
    Process process = start_process(argv, scratch, {}, prefix);
    wait_for_exit(process, std::chrono::seconds(90));
    HttpReply reply;
    const std::string code = read_file(process.out);
    reply.status = code.empty() ? 0 : std::atoi(code.c_str());
    reply.headers = read_file(prefix.string() + ".head");
    reply.body = read_file(prefix.string() + ".body");
    reply.curl_error = read_file(process.err);
    for (const char* suffix : {".head", ".body", ".out", ".err"}) fs::remove(prefix.string() + suffix);
    return reply;
}

}  // namespace mirrovane::testing
