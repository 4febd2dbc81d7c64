// The server serving HTTPS itself, as clients of several kinds see it: a certificate from a
// test CA made by the openssl command, renewed on disk while the server runs.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server.hpp"
#include "support/test_certificates.hpp"
#include "support/tls.hpp"

namespace mirrovane::testing {
namespace {

using namespace std::chrono_literals;

// Asks GET /health with Python's ssl and http.client, offering ALPN http/1.1; prints what the
// handshake agreed and the subject of the certificate served.
constexpr const char* PYTHON_CLIENT = R"(
import http.client, json, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
context.set_alpn_protocols(["http/1.1"])
connection = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[1]), context=context, timeout=30)
connection.request("GET", "/health")
answer = connection.getresponse()
sock = connection.sock
print(json.dumps({"status": answer.status, "body": answer.read().decode(), "version": sock.version(),
                  "alpn": sock.selected_alpn_protocol(),
                  "subject": dict(part[0] for part in sock.getpeercert()["subject"])}))
)";

struct ClientRun {
    // An empty optional compares unequal to every number, so callers that test for 0 count a run
    // without a status as failed.
    std::optional<int> exit_status;
    std::string out;
    std::string err;
};

// Runs one client to its end, waiting at most 60 seconds, and reads its output files only after
// the wait, so that a finished client's text is complete.
ClientRun run(const std::vector<std::string>& argv, const fs::path& folder, const std::vector<std::string>& environment = {}) {
    // The counter outlives the call and gives each run its own output name, client-1, client-2 and
    // so on, so that several runs in one folder keep their outputs apart.
    static int runs = 0;
    Process process = start_process(argv, folder, environment, folder / ("client-" + std::to_string(++runs)));
    ClientRun result{.exit_status = wait_for_exit(process, 60s)};
    result.out = read_file(process.out);
    result.err = read_file(process.err);
    return result;
}

// A server serving TLS with the pair in its folder's tls/, a CA of its own beside it.
struct HttpsServer {
    // Members are built in this order and destroyed in reverse: the folder must exist before
    // make_test_ca writes into it, and the server goes before the CA files do.
    TempDir ca_folder;
    TestCa ca = make_test_ca(ca_folder.path);
    // Optional so that the constructor's body can build it in place, once the CA's files are there
    // to install.
    std::optional<RunningServer> server;

    // An empty path stands for the test CA's own file, decided separately for the certificate and
    // the key.
    explicit HttpsServer(const fs::path& certificate = {}, const fs::path& key = {}) {
        // Begins with a comma because it continues a JSON object that already has members. The two
        // paths must stay the names that install_pair writes below the base folder.
        const std::string keys = R"(, "tls_cert_file": "tls/chain.pem", "tls_key_file": "tls/key.pem")";
        // The pair must be in place before the server starts; RunningServer writes the config
        // and starts it in one step, so it is given the folder's files through a first install.
        server.emplace(keys, std::vector<std::string>{}, "\"photos\"", [&](const fs::path& base) {
            install_pair(base, certificate.empty() ? ca.certificate : certificate, key.empty() ? ca.key : key);
        });
    }

    // Static, so that the renewal test can also call it on a running server's folder. Only each
    // single file changes atomically: between the two renames the new chain.pem lies beside the
    // old key.pem, and a reader at that moment finds a pair that does not match.
    static void install_pair(const fs::path& base, const fs::path& certificate, const fs::path& key) {
        fs::create_directories(base / "tls");
        // Each file replaced in one step, as a renewal job does.
        for (const auto& [from, to] : {std::pair{certificate, "chain.pem"}, std::pair{key, "key.pem"}}) {
            // The copy goes to a second name in the same folder because the source may lie on
            // another filesystem, where a rename would fail. The rename then swaps in a complete
            // file, so no reader sees half of one.
            fs::copy_file(from, base / "tls" / (std::string(to) + ".new"), fs::copy_options::overwrite_existing);
            fs::rename(base / "tls" / (std::string(to) + ".new"), base / "tls" / to);
        }
    }

    // Returns what the script printed, or an object with only "error" when the client failed.
    // Reading a missing key through a const json is undefined, so a caller that keeps the result
    // const must check for the key first; on a non-const temporary the missing key reads as null
    // and the comparison simply fails.
    nlohmann::json ask_with_python() const {
        const ClientRun answer = run({"python3", "-c", PYTHON_CLIENT, std::to_string(server->port), ca.ca.string()},
                                     server->base.path);
        if (answer.exit_status != 0) return {{"error", answer.err}};
        return nlohmann::json::parse(answer.out);
    }

    std::vector<std::string> curl_trusting_ca() const { return {"--cacert", ca.ca.string()}; }
};

// Returns the body, or a text starting with "curl failed" and curl's own message, which -sS keeps
// while hiding the progress meter. Without --fail an HTTP error status still exits with 0, so that
// text means the transfer failed, not that the server answered 4xx or 5xx. The 30 seconds lie
// below run's 60, so curl gives up by itself first.
std::string https_get(int port, const std::string& path, const std::vector<std::string>& extra, const fs::path& folder) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
    const ClientRun answer = run(argv, folder);
    return answer.exit_status == 0 ? answer.out : "curl failed: " + answer.err;
}

// Each client learns of the test CA in its own way: Python by a cafile, curl by --cacert, Node by
// an environment variable.
TEST(Https, PythonCurlAndNodeGetThroughWithTheTestCaAndAPhotoIsStoredWhole) {
    HttpsServer https;
    const RunningServer& server = *https.server;

    const nlohmann::json python = https.ask_with_python();
    ASSERT_FALSE(python.contains("error")) << python;
    EXPECT_EQ(python["status"], 200);
    EXPECT_EQ(python["body"], R"({"status":"ok"})");
    EXPECT_TRUE(python["version"] == "TLSv1.3" || python["version"] == "TLSv1.2") << python;
    EXPECT_EQ(python["alpn"], "http/1.1");
    EXPECT_EQ(python["subject"]["commonName"], "localhost");

    // 3 << 20 is 3,145,728 bytes, and "end" makes 3,145,731. A TLS record carries at most 16,384,
    // so the body needs more than 192 records, and the distinct tail shows a lost end.
    const std::string photo = std::string(3 << 20, 'x') + "end";
    write_file(server.base.path / "photo.jpg", photo);
    std::vector<std::string> upload = https.curl_trusting_ca();
    // The photo's name is relative, so curl has to run in the base folder, where the file was just
    // written.
    upload.insert(upload.end(), {"-F", "project=P", "-F", "device_id=D1", "-F", "file=@photo.jpg"});
    const nlohmann::json stored = nlohmann::json::parse(https_get(server.port, "/upload", upload, server.base.path));
    ASSERT_EQ(stored["status"], "ok") << stored;
    EXPECT_EQ(read_file(local_path(server.base.path, stored["saved_as"])), photo);

    ASSERT_TRUE(fs::exists(MIRROVANE_NODE)) << "Node.js not found: scripts/test.sh installs it";
    // With -e there is no script file, so argv[1] is already the URL. fetch wraps a network error
    // in a general one, and printing its cause puts the TLS reason into the failure message.
    // NODE_EXTRA_CA_CERTS is read when Node starts, so it must be in the environment and cannot be
    // set by the script.
    const ClientRun node = run({MIRROVANE_NODE, "-e",
                                "fetch(process.argv[1]).then(async (r) => console.log(r.status, await r.text()))"
                                ".catch((e) => { console.error(e.cause ?? e); process.exit(1) })",
                                "https://127.0.0.1:" + std::to_string(server.port) + "/health"},
                               server.base.path, {"NODE_EXTRA_CA_CERTS=" + https.ca.ca.string()});
    EXPECT_EQ(node.exit_status, 0) << node.err;
    EXPECT_EQ(node.out, "200 {\"status\":\"ok\"}\n") << node.err;

    // Without the CA, curl refuses the server: the certificate is what is checked.
    EXPECT_NE(https_get(server.port, "/health", {}, server.base.path).find("curl failed"), std::string::npos);
}

// Uses a bare socket, since the point is which bytes come back when the client never speaks TLS.
TEST(Https, APlainRequestGetsNothingBeyondTheHandshakeFailure) {
    HttpsServer https;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(https.server->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL makes a send to a connection already closed return an error instead of raising
    // SIGPIPE, which would end the whole test program.
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[4096];
    const timeval bound{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Ends at 0 when the server closes and at -1 on a reset or after 10 seconds of silence; what
    // came before is kept for the checks.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
    // A plaintext alert is 7 bytes, a 5-byte record header and 2 bytes of alert. No bytes at all
    // pass as well.
    EXPECT_LT(received.size(), 16u) << "more than a TLS alert";
    // And the port still serves TLS.
    EXPECT_EQ(https.ask_with_python()["status"], 200);
}

// Polls until the served certificate's common name is `name`, for longer than the files are
// looked at; returns the last one seen.
std::string served_name_after_renewal(const HttpsServer& https, const std::string& name) {
    std::string seen;
    // A failed handshake leaves the last name standing and the polling goes on. The deadline is
    // checked only between attempts, so a slow client can run past the 15 seconds. If no attempt
    // succeeds, the result is empty.
    for (const auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(500ms)) {
        const nlohmann::json answer = https.ask_with_python();
        if (answer.contains("subject")) seen = answer["subject"]["commonName"];
        if (seen == name) break;
    }
    return seen;
}

TEST(Https, ARenewedPairIsServedToNewConnectionsAndABrokenOneKeepsTheOld) {
    HttpsServer https;
    const fs::path base = https.server->base.path;
    // Issued by the same CA under another name, as a renewal is.
    const fs::path renewal = base / "renewal";
    fs::create_directories(renewal);
    // -nodes leaves the key unencrypted, so that it loads without a passphrase.
    run_openssl(renewal, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem",
                          "-out", "server.csr", "-subj", "/CN=renewed"});
    write_file(renewal / "server.ext", "subjectAltName=IP:127.0.0.1\n");
    run_openssl(renewal, {"x509", "-req", "-in", "server.csr", "-CA", https.ca.ca.string(), "-CAkey",
                          (https.ca.ca.parent_path() / "ca.key").string(), "-CAcreateserial", "-days", "30",
                          "-extfile", "server.ext", "-out", "chain.pem"});
    HttpsServer::install_pair(base, renewal / "chain.pem", renewal / "key.pem");
    EXPECT_EQ(served_name_after_renewal(https, "renewed"), "renewed");

    // The first pair's certificate with the renewal's key: it does not load, the renewal stays.
    HttpsServer::install_pair(base, https.ca.certificate, renewal / "key.pem");
    // A fixed wait, because no change is expected and polling for "renewed" would succeed at once.
    // It must stay longer than the server takes to look at the files again.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(https.ask_with_python()["subject"]["commonName"], "renewed");
    // The logged error proves that the server did try the mismatched pair; the unchanged name
    // alone could also mean that it had not looked yet.
    const std::string log = https.server->log();
    EXPECT_NE(log.find("| ERROR | mirrovane | TLS certificate not replaced"), std::string::npos) << log;
}

TEST(Https, AnExpiredCertificateIsServedAsItIsAndWarnedOfAtLoad) {
    const TestAuthority authority;
    TempDir pair;
    // Valid from 48 hours ago for 24 hours, so it ended a day before the test runs.
    const PemPair expired = authority.issue("expired", 7, -std::chrono::hours(48), std::chrono::hours(24));
    write_file(pair.path / "chain.pem", expired.certificate);
    write_file(pair.path / "key.pem", expired.key);
    write_file(pair.path / "ca.pem", authority.certificate());
    // This certificate comes from authority, not from the fixture's own CA, so curl is given
    // ca.pem below. With the issuer trusted, expiry is what remains to refuse.
    HttpsServer https(pair.path / "chain.pem", pair.path / "key.pem");
    const RunningServer& server = *https.server;

    // The client decides: curl refuses it as expired, and serves itself with -k.
    const std::string refused = https_get(server.port, "/health", {"--cacert", (pair.path / "ca.pem").string()}, pair.path);
    EXPECT_NE(refused.find("expired"), std::string::npos) << refused;
    EXPECT_EQ(https_get(server.port, "/health", {"-k"}, pair.path), R"({"status":"ok"})");
    const std::string log = server.log();
    EXPECT_NE(log.find("| WARNING | mirrovane | The TLS certificate in "), std::string::npos) << log;
    EXPECT_NE(log.find(" expired on "), std::string::npos) << log;
}

TEST(Https, APairThatDoesNotLoadStopsTheStartWithOneLine) {
    TempDir ca_folder;
    const TestCa ca = make_test_ca(ca_folder.path);
    TempDir other_folder;
    const TestCa other = make_test_ca(other_folder.path);
    // Each case spoils one thing. An empty certificate path leaves chain.pem out although the
    // config names it, and the last case pairs a sound key with a file that holds no certificate.
    const struct {
        const char* name;
        fs::path certificate;  // empty: none
        fs::path key;
        std::string message;
    } cases[] = {
        {"no certificate file", {}, ca.key, "Cannot read the TLS certificate file "},
        {"the key of another certificate", ca.certificate, other.key, "does not belong to the certificate"},
        {"a key file as the certificate", ca.key, ca.key, "Cannot load the TLS certificate from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const int port = free_port();
        fs::create_directories(base.path / "tls");
        if (!c.certificate.empty()) fs::copy_file(c.certificate, base.path / "tls" / "chain.pem");
        fs::copy_file(c.key, base.path / "tls" / "key.pem");
        const fs::path exe = install_server(base.path, R"({"upload_root": "photos", "port": )" + std::to_string(port) +
                                                           R"(, "tls_cert_file": "tls/chain.pem", "tls_key_file": "tls/key.pem"})");
        Process process = launch(exe, base.path);
        // Waiting for the exit comes first, so that the error output is complete when it is read
        // and the port check looks at a process that has ended.
        EXPECT_EQ(wait_for_exit(process, 30s), 1);
        const std::string err = read_file(process.err);
        EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(port_accepts(port));
    }
}

}  // namespace
}  // namespace mirrovane::testing
