#pragma once

// A real resumable-upload client (tus-js-client, run by Node from tests/clients) against a
// server or a balancer, through a proxy of its own that drops the connection in the middle of
// the photo (tests/clients/resumable_upload.mjs).

#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/tls.hpp"

namespace mirrovane::testing {

inline const fs::path NODE = MIRROVANE_NODE;
inline const fs::path CLIENTS = MIRROVANE_TESTS_DIR "/clients";

struct ClientRun {
    std::optional<int> exit_status;
    std::string out;
    std::string err;
};

// Runs the client with its JSON arguments, its output captured in `folder`.
inline ClientRun run_client(const fs::path& folder, const nlohmann::json& arguments) {
    static int runs = 0;
    const fs::path capture = folder / ("client-" + std::to_string(++runs));
    std::vector<std::string> environment;
    if (over_tls()) environment.push_back("NODE_EXTRA_CA_CERTS=" + test_ca().ca.string());
    Process client = start_process({NODE.string(), (CLIENTS / "resumable_upload.mjs").string(), arguments.dump()},
                                   CLIENTS, environment, capture);
    ClientRun run{.exit_status = wait_for_exit(client, std::chrono::seconds(120))};
    run.out = read_file(client.out);
    run.err = read_file(client.err);
    return run;
}

// Why the client cannot run here, or nothing when it can.
inline std::optional<std::string> client_missing() {
    if (!fs::exists(NODE)) return "Node.js not found (" + NODE.string() + "): scripts/test.sh installs it";
    if (!fs::exists(CLIENTS / "node_modules" / "tus-js-client" / "package.json"))
        return "tus-js-client is not installed: run `npm ci` in " + CLIENTS.string() + " (scripts/test.sh does)";
    return std::nullopt;
}

// Bytes that differ for each size, the same for a size on every run.
inline std::string random_photo(std::size_t size) {
    std::mt19937_64 engine(size);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint64_t word = engine();
        std::memcpy(bytes.data() + at, &word, 8);
    }
    return bytes;
}

struct Protocol {
    std::string name;
    // The drafts answer the request that completes the upload with POST /upload's answer;
    // tus answers it 204 and gives the same answer to a GET of the upload's URL.
    bool answers_on_completion;
    // Where and how curl begins an upload in this protocol, as the client would.
    std::string endpoint;
    std::vector<std::string> creation_headers;
};

inline void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.name; }

inline const Protocol PROTOCOLS[] = {
    {.name = "tus-v1", .answers_on_completion = false, .endpoint = "/files/",
     .creation_headers = {"Tus-Resumable: 1.0.0"}},
    {.name = "ietf-draft-03", .answers_on_completion = true, .endpoint = "/upload",
     .creation_headers = {"Upload-Draft-Interop-Version: 5", "Upload-Complete: ?0"}},
    {.name = "ietf-draft-05", .answers_on_completion = true, .endpoint = "/upload",
     .creation_headers = {"Upload-Draft-Interop-Version: 6", "Upload-Complete: ?0"}},
};

// The name of a test for a protocol.
inline std::string protocol_test_name(const Protocol& protocol) {
    std::string name = protocol.name;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

}  // namespace mirrovane::testing
