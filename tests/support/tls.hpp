#pragma once

// The switch that runs the end-to-end tests over TLS: with MIRROVANE_TEST_TLS set (and not
// "0"), every server a test starts serves TLS with a certificate from a test CA made once per
// test process by the openssl command, and the test's clients speak HTTPS and trust that CA.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "web/tls_context.hpp"

namespace mirrovane::testing {

inline bool over_tls() {
    const char* set = std::getenv("MIRROVANE_TEST_TLS");
    return set && *set && std::string(set) != "0";
}

inline std::string url_scheme() { return over_tls() ? "https" : "http"; }

// The server's base URL as the test's clients reach it.
inline std::string base_url(int port) { return url_scheme() + "://127.0.0.1:" + std::to_string(port); }

// A CA and a server certificate for 127.0.0.1 and localhost it issued, as files.
struct TestCa {
    fs::path ca;           // the CA's certificate, for the clients
    fs::path certificate;  // the server's, then the CA's: a chain file
    fs::path key;
};

// Runs the openssl command in `dir`; throws with its standard error when it fails.
inline void run_openssl(const fs::path& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "openssl");
    Process process = start_process(arguments, dir, {}, dir / "openssl");
    if (wait_for_exit(process, std::chrono::seconds(60)) != 0)
        throw std::runtime_error("openssl " + arguments[1] + " failed: " + read_file(process.err));
}

// Makes a CA in `dir` and a server certificate it issued, valid for `days` from now.
inline TestCa make_test_ca(const fs::path& dir, int days = 30) {
    const std::string ec = "ec", curve = "ec_paramgen_curve:P-256";
    run_openssl(dir, {"req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", "ca.key", "-out",
                      "ca.pem", "-days", "3650", "-subj", "/CN=Mirrovane test CA"});
    run_openssl(dir, {"req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", "key.pem", "-out", "server.csr",
                      "-subj", "/CN=localhost"});
    write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    run_openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-days", std::to_string(days), "-extfile", "server.ext", "-out", "server.pem"});
    write_file(dir / "chain.pem", read_file(dir / "server.pem") + read_file(dir / "ca.pem"));
    return {dir / "ca.pem", dir / "chain.pem", dir / "key.pem"};
}

// The test process's own CA, made at first use.
inline const TestCa& test_ca() {
    static const TempDir dir;
    static const TestCa made = make_test_ca(dir.path);
    return made;
}

// A server's config.json text with the test certificate and key copied into `base` and named
// there, when the tests run over TLS; otherwise, or when the text is no JSON object (a test of
// a broken file), as it was.
inline std::string with_test_tls(const std::string& config_json, const fs::path& base) {
    const std::size_t brace = config_json.find('{');
    if (!over_tls() || brace == std::string::npos || config_json.find_first_not_of(" \t\r\n\xEF\xBB\xBF") != brace)
        return config_json;
    fs::create_directories(base / "tls");
    fs::copy_file(test_ca().certificate, base / "tls" / "chain.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(test_ca().key, base / "tls" / "key.pem", fs::copy_options::overwrite_existing);
    const std::string keys = R"("tls_cert_file": "tls/chain.pem", "tls_key_file": "tls/key.pem")";
    const bool empty = config_json.find_first_not_of(" \t\r\n", brace + 1) == config_json.find('}', brace);
    return config_json.substr(0, brace + 1) + keys + (empty ? "" : ", ") + config_json.substr(brace + 1);
}

// The TLS context an in-process server serves with, when the tests run over TLS.
inline std::shared_ptr<TlsContext> test_tls_context() {
    if (!over_tls()) return nullptr;
    return std::make_shared<TlsContext>(TlsFiles{test_ca().certificate, test_ca().key});
}

}  // namespace mirrovane::testing
